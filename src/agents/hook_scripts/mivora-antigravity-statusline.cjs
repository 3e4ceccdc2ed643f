'use strict';
// Mivora's status line for Antigravity. Antigravity runs it as its status-line command with the
// status data as JSON on standard input and shows what it prints. It keeps the latest quota figures
// in "antigravity-usage.json" beside this script (Mivora's usage view reads them) and prints what
// the status line that Antigravity had before Mivora's prints; without one it prints nothing.
// Every failure is swallowed.

const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const USAGE_FILE = 'antigravity-usage.json';
const ORIGINAL_FILE = 'antigravity-statusline-original.json';
const MAX_WINDOWS = 32;
const QUOTA_KEY = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;

const KNOWN_QUOTAS = new Map([
    ['gemini-5h', ['Gemini', 'session']],
    ['gemini-weekly', ['Gemini', 'weekly']],
    ['3p-5h', ['Claude and GPT', 'session']],
    ['3p-weekly', ['Claude and GPT', 'weekly']],
]);

process.stdout.on('error', () => {});
process.on('uncaughtException', () => process.exit(0));

function readStdin() {
    try {
        return fs.readFileSync(0, 'utf8');
    } catch {
        return '';
    }
}

function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// [scope, window] of a quota key.
function describeQuota(key) {
    const known = KNOWN_QUOTAS.get(key);
    if (known) return known;
    const match = /^(.*)-(5h|weekly|daily|monthly)$/i.exec(key);
    const rest = match ? match[1] : key;
    const suffix = match ? match[2].toLowerCase() : undefined;
    const scope = rest.toLowerCase() === 'argon' ? 'Gemini 4 Argon' : rest.replace(/[-_.]+/g, ' ');
    const window = suffix === undefined ? 'quota' : suffix === '5h' ? 'session' : suffix;
    return [scope, window];
}

function quotaWindows(quota) {
    if (!isPlainObject(quota)) return [];
    const windows = [];
    for (const key of Object.keys(quota).slice(0, MAX_WINDOWS)) {
        const value = quota[key];
        if (!QUOTA_KEY.test(key) || !isPlainObject(value)) continue;
        const fraction = value.remaining_fraction;
        if (typeof fraction !== 'number' || !Number.isFinite(fraction) || fraction < 0 || fraction > 1) continue;
        const [scope, window] = describeQuota(key);
        const reset = value.reset_time;
        windows.push({
            id: key,
            scope,
            window,
            remainingPercent: Math.round(fraction * 10000) / 100,
            resetDescription: typeof reset === 'string' && reset.length <= 64 ? reset : null,
        });
    }
    return windows;
}

function writeSnapshot(status) {
    try {
        const email = status.email;
        const snapshot = {
            version: 1,
            accountHash: typeof email === 'string'
                ? crypto.createHash('sha256').update(email.trim().toLowerCase(), 'utf8').digest('hex') : null,
            planTier: typeof status.plan_tier === 'string' ? status.plan_tier : null,
            windows: quotaWindows(status.quota),
            updatedAt: Date.now(),
        };
        fs.mkdirSync(__dirname, { recursive: true });
        const target = path.join(__dirname, USAGE_FILE);
        const temporary = `${target}.${process.pid}.tmp`;
        fs.writeFileSync(temporary, JSON.stringify(snapshot), { mode: 0o600 });
        fs.renameSync(temporary, target);
    } catch {
        // The previous snapshot stays.
    }
}

function runOriginalStatusLine(inputText) {
    try {
        const original = JSON.parse(fs.readFileSync(path.join(__dirname, ORIGINAL_FILE), 'utf8'));
        if (!isPlainObject(original) || original.type !== 'command' || typeof original.command !== 'string') return;
        const run = childProcess.spawnSync(original.command, {
            shell: true,
            input: inputText,
            stdio: ['pipe', 'pipe', 'ignore'],
            maxBuffer: 1024 * 1024,
        });
        if (run.stdout && run.stdout.length > 0) process.stdout.write(run.stdout);
    } catch {
        // A broken original status line shows nothing.
    }
}

function main() {
    const inputText = readStdin();
    let status = {};
    try {
        const parsed = JSON.parse(inputText);
        if (isPlainObject(parsed)) status = parsed;
    } catch {
        // Unreadable status data counts as none.
    }
    if (status.quota !== null && typeof status.quota === 'object') writeSnapshot(status);
    runOriginalStatusLine(inputText);
}

main();
