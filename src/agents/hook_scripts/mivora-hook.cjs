'use strict';
// Mivora's Claude Code hook. Claude Code starts it once per hook event, with the hook's name as its
// first argument and the event's JSON on standard input. It reports the event to the Mivora that
// runs the session (MIVORA_* variables of the terminal) as one record posted to the loopback hook
// endpoint. Prompts, commands and tool inputs never leave this process: only keyed digests and
// opaque ids do. Whatever happens, the script ends with exit code 0 and prints nothing apart from
// the runtime context of a prompt.

const crypto = require('crypto');
const http = require('http');

const POST_TIMEOUT_MS = 1200;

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

process.stdout.on('error', () => {});
process.on('uncaughtException', () => process.exit(0));
process.on('unhandledRejection', () => process.exit(0));

function readInput() {
    return new Promise((resolve) => {
        if (process.stdin.isTTY) return resolve({});
        const chunks = [];
        const parse = () => {
            try {
                const value = JSON.parse(Buffer.concat(chunks).toString('utf8'));
                resolve(value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {});
            } catch {
                resolve({});
            }
        };
        process.stdin.on('data', (chunk) => chunks.push(chunk));
        process.stdin.on('end', parse);
        process.stdin.on('error', () => resolve({}));
    });
}

function text(value) {
    return typeof value === 'string' ? value : '';
}

// JSON without white space, object members in ascending key order, absent values as null.
function canonical(value) {
    if (value === undefined || value === null) return 'null';
    if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
    if (typeof value === 'object') {
        const members = Object.keys(value).sort().map((key) => `${JSON.stringify(key)}:${canonical(value[key])}`);
        return `{${members.join(',')}}`;
    }
    return JSON.stringify(value) ?? 'null';
}

function digest(token, value) {
    return crypto.createHmac('sha256', token).update(canonical(value), 'utf8').digest('hex');
}

function isSafeId(value) {
    return typeof value === 'string' && /^[A-Za-z0-9._:-]{1,256}$/.test(value);
}

function randomId() {
    return typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : crypto.randomBytes(16).toString('hex');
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

// One POST to the hook endpoint; settles on the answer, on failure or after the time-out.
function post(record, port, token) {
    return new Promise((resolve) => {
        let settled = false;
        let timer;
        const finish = () => {
            if (settled) return;
            settled = true;
            clearTimeout(timer);
            resolve();
        };
        try {
            const body = JSON.stringify(record);
            const request = http.request({
                host: '127.0.0.1',
                port: Number(port),
                path: '/internal/session-events',
                method: 'POST',
                agent: false,
                headers: {
                    'Content-Type': 'application/json',
                    'Content-Length': Buffer.byteLength(body, 'utf8'),
                    'X-MIVORA-TOKEN': token,
                },
            });
            timer = setTimeout(() => {
                request.destroy();
                finish();
            }, POST_TIMEOUT_MS);
            request.on('response', (response) => {
                response.resume();
                finish();
            });
            request.on('error', finish);
            request.end(body);
        } catch {
            finish();
        }
    });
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
    let runtimeContext = Promise.resolve();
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
    await post(record, port, token);
    await runtimeContext;
}

main().catch(() => {}).finally(() => process.exit(0));
