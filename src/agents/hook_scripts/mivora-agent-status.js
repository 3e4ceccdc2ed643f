// Mivora managed Pi status extension
// Pi loads it into its own process; its handlers report the agent's turns, prompts and outcome to
// the Mivora that runs the session (MIVORA_* variables of the terminal) as records posted to the
// loopback hook endpoint, and hand Mivora's runtime context to the agent. Every failure is
// swallowed. The first line tells Mivora that this file is its own.
import crypto from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

/* MIVORA_HOOK_COMMON */

const AGENT = 'pi';

// The Pi session manager's id of the session an event belongs to.
function providerSessionId(ctx) {
    try {
        const manager = ctx && ctx.sessionManager;
        if (!manager) return undefined;
        const id = typeof manager.getSessionId === 'function' ? manager.getSessionId() : manager.sessionId;
        return typeof id === 'string' && id !== '' ? id : undefined;
    } catch {
        return undefined;
    }
}

export default function mivoraAgentStatus(pi) {
    let sequence = 0;
    let outcome = 'completed';

    async function report(state, eventType, ctx) {
        try {
            const sessionId = process.env.MIVORA_SESSION_ID;
            if (!process.env.MIVORA_INGEST_PORT || !process.env.MIVORA_INGEST_TOKEN || !sessionId) return;
            sequence += 1;
            const createdAt = Date.now();
            const record = {
                agent: AGENT,
                state,
                event_type: eventType,
                event_id: [AGENT, sessionId, eventType, createdAt, sequence].join(':'),
                session_id: sessionId,
                project_path: process.env.MIVORA_PROJECT_PATH || process.cwd(),
            };
            const provider = providerSessionId(ctx);
            if (provider !== undefined) record.provider_session_id = provider;
            record.source = AGENT;
            record.created_at = createdAt;
            await postHookRecord(record, process.env.MIVORA_INGEST_PORT, process.env.MIVORA_INGEST_TOKEN);
        } catch {
            // Nothing reported.
        }
    }

    pi.on('before_agent_start', async (event) => {
        try {
            if (!event || event.messageType === 'custom') return undefined;
            const context = await runtimeContext({ prompt: typeof event.prompt === 'string' ? event.prompt : undefined });
            if (!context) return undefined;
            const result = {};
            const guidance = typeof context.guidance === 'string' ? context.guidance : '';
            if (guidance === '') {
                // Nothing to add to the system prompt; the message still carries the context.
            } else if (event.systemPromptOptions && typeof event.systemPromptOptions === 'object') {
                const options = event.systemPromptOptions;
                if (!Array.isArray(options.promptGuidelines)) options.promptGuidelines = [];
                if (!options.promptGuidelines.includes(guidance)) options.promptGuidelines.push(guidance);
            } else if (typeof event.systemPrompt === 'string') {
                result.systemPrompt = `${event.systemPrompt}\n\n${guidance}`;
            }
            result.message = { customType: 'mivora-runtime-context', content: context.text, display: false };
            return result;
        } catch {
            return undefined;
        }
    });
    pi.on('agent_start', async (_event, ctx) => {
        outcome = 'completed';
        await report('running', 'working', ctx);
    });
    pi.on('agent_before_settle', async (event) => {
        outcome = event && event.outcome;
    });
    pi.on('agent_settled', async (_event, ctx) => {
        if (outcome === 'error') await report('error', 'process_error', ctx);
        else if (outcome === 'aborted') await report('waiting', 'agent_aborted', ctx);
        else await report('completed', 'assistant_complete', ctx);
    });
    pi.on('ui_prompt_start', async (_event, ctx) => {
        await report('waiting', 'waiting_input', ctx);
    });
    pi.on('ui_prompt_end', async (_event, ctx) => {
        await report('running', 'working', ctx);
    });
}
