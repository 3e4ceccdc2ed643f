// What Mivora's hook scripts and plug-ins share, spliced into each of them where it says
// "MIVORA_HOOK_COMMON": the keyed digests, the one request that posts a record to the hook
// endpoint, and the runtime context. The file that takes it in provides `crypto`, `http` and
// `require` (Node's).
const POST_TIMEOUT_MS = 1200;
const HELPER_LIMIT_MS = 1500;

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

// HMAC-SHA256 of the canonical text, keyed with the endpoint's token, in lower-case hexadecimal.
function digest(token, value) {
    return crypto.createHmac('sha256', token).update(canonical(value), 'utf8').digest('hex');
}

// 1 to 256 letters, digits, ".", "_", ":" or "-".
function isSafeId(value) {
    return typeof value === 'string' && /^[A-Za-z0-9._:-]{1,256}$/.test(value);
}

// One POST of `record` to the hook endpoint; settles (never rejects) on the answer, whose body is
// not read, on a failure, or after the time-out.
function postHookRecord(record, port, token) {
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

// The context of the terminal's runtime helper module (MIVORA_RUNTIME_HELPER), or null. The helper
// bounds its own request; the limit here only guards against one that never settles.
async function runtimeContext(options) {
    const helperPath = process.env.MIVORA_RUNTIME_HELPER;
    if (!helperPath) return null;
    let timer;
    try {
        const helper = require(helperPath);
        const limit = new Promise((resolve) => {
            timer = setTimeout(() => resolve(null), HELPER_LIMIT_MS);
        });
        return (await Promise.race([Promise.resolve(helper.getContext(options)), limit])) || null;
    } catch {
        return null;
    } finally {
        clearTimeout(timer);
    }
}
