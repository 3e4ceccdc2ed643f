'use strict';
// Mivora's hook for Codex, Qoder and Antigravity. The agent starts it once per hook event with the
// agent's id as its first argument, optionally the event's name as its second, and the event's
// JSON on standard input. It reports the event to the Mivora that runs the session (MIVORA_*
// variables of the terminal) as one record posted to the loopback hook endpoint. Prompts, commands
// and tool inputs never leave this process: only keyed digests and opaque ids do. Whatever
// happens, the script ends with exit code 0; it prints only Antigravity's hook answer and the
// runtime context of a prompt.
//
// Antigravity loads this file with require() from an inline program that puts the script's path
// in front of the arguments, so the arguments are always read from process.argv[2] on.

const crypto = require('crypto');
const http = require('http');

/* MIVORA_HOOK_COMMON */
/* MIVORA_HOOK_INPUT */

// Normalised event -> states per agent and the event type; an agent without a state posts nothing.
const EVENTS = new Map([
    ['sessionstart', { eventType: 'session_start', qoder: 'waiting' }],
    ['userpromptsubmit', { eventType: 'user_prompt_submit', claude: 'running', codex: 'running', qoder: 'running' }],
    ['pretooluse', { eventType: 'pre_tool_use', claude: 'running', codex: 'running', qoder: 'running' }],
    ['permissionrequest', { eventType: 'permission_request', claude: 'waiting', codex: 'waiting', qoder: 'waiting' }],
    ['permissiondenied', { eventType: 'permission_denied', qoder: 'running' }],
    ['posttooluse', { eventType: 'post_tool_use', claude: 'running', codex: 'running', qoder: 'running' }],
    ['posttoolusefailure', { eventType: 'post_tool_use_failure', qoder: 'running' }],
    ['elicitation', { eventType: 'waiting_input', qoder: 'waiting' }],
    ['elicitationresult', { eventType: 'working', qoder: 'running' }],
    ['stop', { eventType: 'assistant_complete', claude: 'completed', codex: 'completed', qoder: 'completed', antigravity: 'completed' }],
    ['stopfailure', { eventType: 'process_error', qoder: 'error' }],
    ['preinvocation', { eventType: 'working', antigravity: 'running' }],
]);
const AGENTS = new Set(['claude', 'codex', 'qoder', 'antigravity']);

const TOOL_EVENTS = new Set(['pretooluse', 'permissionrequest', 'permissiondenied', 'posttooluse', 'posttoolusefailure']);

// The first member of `input` among `keys` that is a non-empty text; else the empty text.
function firstText(input, keys) {
    for (const key of keys) {
        if (typeof input[key] === 'string' && input[key] !== '') return input[key];
    }
    return '';
}

function stateFor(agent, event, input) {
    const row = EVENTS.get(event);
    let state = row && AGENTS.has(agent) ? row[agent] : undefined;
    let eventType = row ? row.eventType : undefined;
    if (agent === 'qoder' && event === 'sessionstart' && typeof input.source === 'string' &&
        input.source.toLowerCase() === 'compact') {
        // A context compaction, not a new session.
        state = 'running';
        eventType = 'working';
    }
    if (agent === 'antigravity' && event === 'stop') {
        const reason = typeof input.terminationReason === 'string' ? input.terminationReason.toLowerCase() : '';
        if (input.error || reason === 'error' || reason === 'max_steps_exceeded') {
            state = 'error';
            eventType = 'process_error';
        } else if (input.fullyIdle === false) {
            state = 'running';
            eventType = 'working';
        }
    }
    return state ? { state, eventType } : undefined;
}

function correlation(agent, event, input, token) {
    const toolName = firstText(input, ['tool_name', 'toolName']);
    if (toolName === '' || !TOOL_EVENTS.has(event)) return {};
    const toolUseId = firstText(input, ['tool_use_id', 'toolUseId', 'call_id', 'callID']);
    const toolInput = input.tool_input !== undefined ? input.tool_input
        : input.toolInput !== undefined ? input.toolInput : {};
    const actorId = firstText(input, ['agent_id', 'agentId', 'turn_id', 'turnId']);
    const actorType = firstText(input, ['agent_type', 'agentType']);
    const payload = {};
    if (isSafeId(toolUseId)) payload.toolUseId = toolUseId;
    payload.toolFingerprint = digest(token, { agent, toolName, toolInput });
    payload.actorFingerprint = digest(token, { agent, actorId, actorType });
    payload.hasExplicitActor = actorId !== '' || actorType !== '';
    return payload;
}

// Antigravity waits for an answer to every hook, so it gets one at once, before anything else can
// end the script.
function answerAntigravity(event) {
    const answer = event === 'stop' ? { decision: '' } : { injectSteps: [] };
    return new Promise((resolve) => process.stdout.write(`${JSON.stringify(answer)}\n`, () => resolve()));
}

async function main() {
    const agent = (process.argv[2] || 'claude').toLowerCase();
    const explicitEvent = process.argv[3] || '';
    const input = await readInput();
    const eventName = explicitEvent ||
        String(input.hook_event_name || input.hookEventName || input.event_name || input.eventName || '');
    const event = eventName.replace(/[^A-Za-z]/g, '').toLowerCase();
    const mapped = stateFor(agent, event, input);
    const answered = agent === 'antigravity' ? answerAntigravity(event) : Promise.resolve();

    const port = process.env.MIVORA_INGEST_PORT;
    const token = process.env.MIVORA_INGEST_TOKEN;
    const sessionId = process.env.MIVORA_SESSION_ID;
    if (!mapped || !port || !token || !sessionId) {
        await answered;
        return;
    }

    const contextAgent = agent;
    const contextEvent = event;
    let contextStep = Promise.resolve();
    /* MIVORA_RUNTIME_CONTEXT */

    const createdAt = Date.now();
    const record = {
        agent,
        state: mapped.state,
        event_type: mapped.eventType,
        // The random part keeps two events of one session in the same millisecond apart (parallel
        // tool calls), which the endpoint would otherwise take for one repeated event.
        event_id: [agent, sessionId, eventName, createdAt, randomId()].join(':'),
        session_id: sessionId,
        project_path: process.env.MIVORA_PROJECT_PATH || process.cwd(),
        source: agent,
        created_at: createdAt,
    };
    const providerSessionId = firstText(input, ['session_id', 'sessionId', 'conversationId']);
    if (/^[A-Za-z0-9-]{8,128}$/.test(providerSessionId)) record.provider_session_id = providerSessionId;
    record.payload = correlation(agent, event, input, token);

    await postHookRecord(record, port, token);
    await Promise.all([contextStep, answered]);
}

main().catch(() => {}).finally(() => process.exit(0));
