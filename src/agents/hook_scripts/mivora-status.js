// Mivora's OpenCode status plugin. OpenCode loads it into its own process; its handlers report the
// session's lifecycle, tool calls and permission requests to the Mivora that runs the session
// (MIVORA_* variables of the terminal) as records posted to the loopback hook endpoint, and add
// Mivora's runtime context to the system prompt. Prompts, commands and tool arguments never leave
// the process: only keyed digests and opaque ids do. Every failure is swallowed.
import crypto from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

/* MIVORA_HOOK_COMMON */

const AGENT = 'opencode';

// The first of `keys` in `object` that holds a non-empty text.
function pick(object, keys) {
    if (!object || typeof object !== 'object') return undefined;
    for (const key of keys) {
        if (typeof object[key] === 'string' && object[key] !== '') return object[key];
    }
    return undefined;
}

// The correlation object: { sessionId, callId, tool, args, permissionId }, each optional.
function correlation({ sessionId, callId, tool, args, permissionId }) {
    const payload = {};
    if (isSafeId(callId)) payload.toolUseId = callId;
    const members = [];
    if (tool) members.push(['toolFingerprint', { agent: AGENT, tool, args: args === undefined ? {} : args }]);
    if (permissionId) members.push(['permissionFingerprint', { agent: AGENT, permissionID: permissionId }]);
    members.push(['actorFingerprint', { agent: AGENT, sessionID: sessionId || '' }]);
    const token = process.env.MIVORA_INGEST_TOKEN;
    for (const [key, value] of members) {
        if (token) payload[key] = digest(token, value);
    }
    payload.hasExplicitActor = Boolean(sessionId);
    return payload;
}

function permissionEvent(properties, idKeys) {
    return {
        sessionId: pick(properties, ['sessionID', 'sessionId']),
        callId: pick(properties, ['callID', 'callId']) ?? pick(properties && properties.tool, ['callID', 'callId']),
        permissionId: pick(properties, idKeys),
    };
}

// OpenCode event -> [state, event type, forced, correlation], or undefined for the events that
// post nothing.
function mapEvent(event) {
    const properties = (event && event.properties) || {};
    const session = { sessionId: pick(properties, ['sessionID', 'sessionId']) };
    switch (event && event.type) {
        case 'permission.asked':
        case 'permission.updated':
            return ['waiting', 'permission_request', true,
                permissionEvent(properties, ['id', 'permissionID', 'permissionId', 'requestID', 'requestId'])];
        case 'permission.replied':
            return ['running', 'permission_replied', true, {
                sessionId: session.sessionId,
                permissionId: pick(properties, ['permissionID', 'permissionId', 'id', 'requestID', 'requestId']),
            }];
        case 'question.asked':
            return ['waiting', 'waiting_input', true, session];
        case 'question.replied':
        case 'question.rejected':
            return ['running', 'working', true, session];
        case 'session.error':
            return ['error', 'process_error', false, session];
        case 'session.idle':
            return ['completed', 'assistant_complete', false, session];
        case 'session.status': {
            const status = (properties.status && properties.status.type) ?? (event.status && event.status.type);
            if (status === 'busy' || status === 'retry') return ['running', 'working', false, session];
            if (status === 'idle') return ['completed', 'assistant_complete', false, session];
            return undefined;
        }
        default:
            return undefined;
    }
}

export const MivoraStatusPlugin = async () => {
    let lastState = 'completed';
    let lastEventType = 'assistant_complete';
    let sequence = 0;

    async function report(state, eventType, forced, context) {
        if (!forced && state === lastState && eventType === lastEventType) return;
        lastState = state;
        lastEventType = eventType;
        const sessionId = process.env.MIVORA_SESSION_ID;
        if (!process.env.MIVORA_INGEST_PORT || !process.env.MIVORA_INGEST_TOKEN || !sessionId) return;
        sequence += 1;
        const createdAt = Date.now();
        await postHookRecord({
            agent: AGENT,
            state,
            event_type: eventType,
            event_id: [AGENT, sessionId, eventType, createdAt, sequence].join(':'),
            session_id: sessionId,
            project_path: process.env.MIVORA_PROJECT_PATH || process.cwd(),
            source: AGENT,
            created_at: createdAt,
            payload: correlation(context),
        }, process.env.MIVORA_INGEST_PORT, process.env.MIVORA_INGEST_TOKEN);
    }

    function toolContext(input, args) {
        return {
            sessionId: pick(input, ['sessionID', 'sessionId']),
            callId: pick(input, ['callID', 'callId']),
            tool: pick(input, ['tool']),
            args,
        };
    }

    return {
        'experimental.chat.system.transform': async (_input, output) => {
            try {
                const context = await runtimeContext({ includeOutput: false });
                if (!context || typeof context.text !== 'string' || !output || !Array.isArray(output.system)) return;
                if (output.system.length === 0) output.system.push(context.text);
                else output.system[0] = `${output.system[0]}\n\n${context.text}`;
            } catch {
                // The system prompt stays as it was.
            }
        },
        event: async ({ event } = {}) => {
            try {
                const mapped = mapEvent(event);
                if (mapped) await report(...mapped);
            } catch {
                // Nothing reported.
            }
        },
        'tool.execute.before': async (input, output) => {
            try {
                await report('running', 'pre_tool_use', true, toolContext(input, output && output.args));
            } catch {
                // Nothing reported.
            }
        },
        'tool.execute.after': async (input) => {
            try {
                await report('running', 'post_tool_use', true, toolContext(input, input && input.args));
            } catch {
                // Nothing reported.
            }
        },
    };
};
