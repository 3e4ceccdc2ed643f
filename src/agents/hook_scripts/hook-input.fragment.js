// What Mivora's two command hook scripts share, spliced into each where it says
// "MIVORA_HOOK_INPUT": a script that nothing can make fail, its input, and random ids.

// Whatever goes wrong ends the script with exit code 0: the agent's hook never fails.
process.stdout.on('error', () => {});
process.on('uncaughtException', () => process.exit(0));
process.on('unhandledRejection', () => process.exit(0));

// The hook's JSON from standard input; what is not a JSON object counts as an empty one.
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

function randomId() {
    return typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : crypto.randomBytes(16).toString('hex');
}
