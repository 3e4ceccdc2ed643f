// The runtime link end to end: a terminal that Mivora started runs the command-line client through
// MIVORA_CLI against the running copy, lists the project and its terminals and reads the terminal's
// own output back.
import { after, before, describe, test } from "node:test";
import { launchBrowser, openNewProject, openNewTerminal, startMivora, stopMivoraKeepingLog, terminalRows, typeLine, waitForRow } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

let app;
let browser;
let page;

/** Waits for a row; on a time-out the error carries the screen. */
async function expectRow(sessionId, pattern) {
    try {
        await waitForRow(page, sessionId, pattern, { timeoutMs: 60_000 });
    } catch (error) {
        throw new Error(`no row matched ${pattern}; the screen: ${JSON.stringify(await terminalRows(page, sessionId))}`, { cause: error });
    }
}

describe("mivora cli from a terminal", () => {
    before(async () => {
        app = await startMivora({ env: { SHELL: "/bin/bash" } });
        browser = await launchBrowser();
        ({ page } = await openNewProject(app, browser));
    });

    after(async () => {
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "runtime-cli");
    });

    test("lists the project and its terminal and reads the terminal's output", TIMEOUT, async () => {
        const sessionId = await openNewTerminal(page);
        await typeLine(page, sessionId, "echo marker-$((6*7))");
        await waitForRow(page, sessionId, /^marker-42$/, { timeoutMs: 60_000 });

        // Each answer is reduced to one line the screen shows: a count of what it was asked to hold.
        await typeLine(page, sessionId, 'n=$("$MIVORA_CLI" project list --json | grep -cF "\\"$PWD\\""); echo "project-count=$n"');
        await expectRow(sessionId, /^project-count=1$/);

        await typeLine(page, sessionId, `n=$("$MIVORA_CLI" terminal list --json | grep -cF '"${sessionId}"'); echo "terminal-count=$n"`);
        await expectRow(sessionId, /^terminal-count=1$/);

        // The raw read, by the run's id from the listing, holds the terminal's own output (with its
        // escape sequences), the marker among it; the typed command line spells the marker differently.
        await typeLine(page, sessionId, `id=$("$MIVORA_CLI" terminal list --json | grep -o '"id":"[^"]*"' | head -1 | cut -d'"' -f4); n=$("$MIVORA_CLI" terminal read --terminal "$id" | grep -c 'marker-42'); echo "read-count=$n"`);
        await expectRow(sessionId, /^read-count=[1-9][0-9]*$/);
    });
});
