'use strict';
// Mivora's Claude Code hook. Claude Code starts it once per hook event, with the hook's name as its
// first argument and the event's JSON on standard input. It reports the event to the Mivora that
// runs the session (MIVORA_* variables of the terminal) as one record posted to the loopback hook
// endpoint. Prompts, commands and tool inputs never leave this process: only keyed digests and
// opaque ids do. Whatever happens, the script ends with exit code 0 and prints nothing apart from
// the runtime context of a prompt.

const crypto = require('crypto');
const http = require('http');

/* MIVORA_HOOK_COMMON */
/* MIVORA_HOOK_INPUT */

// Hook name (lower-cased) -> [state, event type].
const STATES = new Map([
    ['sessionstart', ['waiting', 'session_start']],
    ['userpromptsubmit', ['running', 'user_prompt_submit']],
    ['stop', ['completed', 'assistant_complete']],
    ['subagentstart', ['running', 'subagent_start']],
    ['subagentstop', ['running', 'subagent_stop']],
    ['permissionrequest', ['waiting', 'permission_request']],
    ['pretooluse', ['running', 'pre_tool_use']],
    ['posttooluse', ['running', 'post_tool_use']],
    ['posttoolusefailure', ['running', 'post_tool_use_failure']],
    ['permissiondenied', ['running', 'permission_denied']],
    ['stopfailure', ['error', 'process_error']],
    ['elicitation', ['waiting', 'waiting_input']],
    ['elicitationresult', ['running', 'working']],
    ['sessionend', ['waiting', 'session_end']],
]);

const TOOL_HOOKS = new Set(['pretooluse', 'permissionrequest', 'permissiondenied', 'posttooluse', 'posttoolusefailure']);
const ACTOR_HOOKS = new Set(['subagentstart', 'subagentstop', 'stop']);

function text(value) {
    return typeof value === 'string' ? value : '';
}

function correlation(hookName, input, token) {
    const agentId = text(input.agent_id);
    const agentType = text(input.agent_type);
    const toolName = text(input.tool_name);
    const hasExplicitActor = agentId !== '' || agentType !== '';
    const actorFingerprint = hasExplicitActor ? digest(token, { agentId, agentType }) : undefined;
    if (toolName !== '' && TOOL_HOOKS.has(hookName)) {
        const toolInput = input.tool_input === undefined ? null : input.tool_input;
        const payload = {};
        if (isSafeId(input.tool_use_id)) payload.toolUseId = input.tool_use_id;
        payload.toolFingerprint = digest(token, { agentId, agentType, toolName, toolInput });
        if (actorFingerprint !== undefined) payload.actorFingerprint = actorFingerprint;
        payload.hasExplicitActor = hasExplicitActor;
        return payload;
    }
    if (ACTOR_HOOKS.has(hookName) && hasExplicitActor) return { actorFingerprint, hasExplicitActor };
    return {};
}

async function main() {
    const hookName = (process.argv[2] || 'stop').toLowerCase();
    const input = await readInput();
    // A sub-agent's failure or end is not the session's.
    if (input.agent_id && (hookName === 'stopfailure' || hookName === 'sessionend')) return;
    const mapped = STATES.get(hookName);
    const port = process.env.MIVORA_INGEST_PORT;
    const token = process.env.MIVORA_INGEST_TOKEN;
    if (!mapped || !port || !token) return;

    const contextAgent = 'claude';
    const contextEvent = hookName;
    let contextStep = Promise.resolve();
    /* MIVORA_RUNTIME_CONTEXT */

    const sessionId = process.env.MIVORA_SESSION_ID || '';
    const [state, eventType] = mapped;
    const record = {
        version: '1.0',
        agent: 'claude',
        state,
        event_type: eventType,
        event_id: ['claude', sessionId, hookName, randomId()].join(':'),
        session_id: sessionId,
        project_path: process.env.MIVORA_PROJECT_PATH || process.cwd(),
        session_name: sessionId,
        source: 'hook',
        created_at: Date.now(),
        payload: correlation(hookName, input, token),
    };
    await postHookRecord(record, port, token);
    await contextStep;
}

main().catch(() => {}).finally(() => process.exit(0));
