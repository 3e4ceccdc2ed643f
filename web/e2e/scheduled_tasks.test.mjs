// Scheduled tasks end to end on the real executable: a command task created with its preview, run
// now, its output and log read back; a long run cancelled; then a run left running when the
// application is killed with SIGKILL: nothing of it survives the next start, and it reads
// "interrupted".
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, openNewProject, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

/** The first file named `name` below `dir`, or null. */
function findFile(dir, name) {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isFile() && entry.name === name) return full;
        if (entry.isDirectory()) {
            const found = findFile(full, name);
            if (found !== null) return found;
        }
    }
    return null;
}

function alive(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
        return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
    } catch {
        return false;
    }
}

function commandTask(folder, command) {
    return {
        projectPath: folder, name: "e2e task", executionKind: "command", agentId: null, prompt: null, command, shell: "cmd",
        schedule: { kind: "daily", time: "09:00" }, timezone: "UTC", enabled: true, timeoutMs: 600_000,
        missedRunPolicy: "skip", notificationPolicy: "none",
    };
}

async function invokeOk(page, cmd, args) {
    const outcome = await invokeInPage(page, cmd, args);
    assert.ok(outcome.ok, `${cmd}: ${outcome.error}`);
    return outcome.value;
}

async function runStatus(page, runId, wanted) {
    return waitUntil(async () => {
        const run = await invokeOk(page, "get_scheduled_task_run", { runId });
        return wanted.includes(run.status) ? run : undefined;
    }, { timeoutMs: 60_000, what: `run ${runId} to reach ${wanted.join("/")}` });
}

describe("scheduled tasks", () => {
    let app;
    let browser;
    let page;
    let folder;

    before(async () => {
        app = await startMivora({ keepDirs: true });
        browser = await launchBrowser();
    });

    after(async () => {
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "scheduled-tasks");
        if (app) fs.rmSync(app.dirs.root, { recursive: true, force: true });
    });

    test("create with preview, run now, output and log, cancel, pause and delete", TIMEOUT, async () => {
        ({ page, folder } = await openNewProject(app, browser));
        const preview = await invokeOk(page, "preview_scheduled_task_runs", { schedule: { kind: "daily", time: "09:00" }, timezone: "UTC" });
        assert.equal(preview.length, 3);
        assert.equal(preview[1] - preview[0], 86_400_000);
        const task = await invokeOk(page, "create_scheduled_task", { task: commandTask(folder, "echo hello from $PWD") });
        assert.equal(task.nextRunAtMs, preview[0]);
        const run = await invokeOk(page, "run_scheduled_task_now", { taskId: task.id });
        const done = await runStatus(page, run.id, ["succeeded", "failed"]);
        assert.equal(done.status, "succeeded");
        const log = await invokeOk(page, "get_scheduled_task_run_log", { runId: run.id });
        assert.equal(log, `status: succeeded\nexitCode: 0\n\n--- output ---\nhello from ${fs.realpathSync(folder)}`);

        const updated = await invokeOk(page, "update_scheduled_task", { taskId: task.id, task: commandTask(folder, "sleep 600") });
        const long = await invokeOk(page, "run_scheduled_task_now", { taskId: updated.id });
        await runStatus(page, long.id, ["running"]);
        await invokeOk(page, "cancel_scheduled_task_run", { runId: long.id });
        const cancelled = await runStatus(page, long.id, ["cancelled"]);
        assert.equal(cancelled.summary, "已取消");

        const paused = await invokeOk(page, "set_scheduled_task_enabled", { taskId: task.id, enabled: false });
        assert.equal(paused.nextRunAtMs, null);
        await invokeOk(page, "delete_scheduled_task", { taskId: task.id });
        assert.deepEqual(await invokeOk(page, "list_scheduled_tasks", { projectPath: folder }), []);
        const runs = await invokeOk(page, "list_scheduled_task_runs", { projectPath: folder });
        assert.equal(runs.length, 2);
    });

    test("the title bar opens the panel: a command task made in the editor, run now, paused and deleted", TIMEOUT, async () => {
        const WAIT = { timeout: 60_000 };
        await page.locator('[data-action="open-scheduled-tasks"]').click();
        const panel = page.getByTestId("scheduled-tasks-panel");
        await panel.waitFor(WAIT);

        await page.getByTestId("scheduled-create").click();
        await page.getByTestId("scheduled-editor").waitFor(WAIT);
        await page.getByTestId("scheduled-name").fill("panel task");
        await page.getByTestId("scheduled-kind").click();
        await page.locator(".ant-select-item-option").filter({ hasText: "终端命令" }).click();
        await page.getByTestId("scheduled-command").fill("echo from the panel");
        await page.getByTestId("scheduled-timezone").fill("UTC");
        // The preview lists the next three instants of the daily 09:00 default.
        await page.locator('[data-testid="scheduled-preview"] > div').nth(2).waitFor(WAIT);
        await page.getByTestId("scheduled-save").click();

        const row = panel.locator('[data-testid="scheduled-task-row"]').filter({ hasText: "panel task" });
        await row.waitFor(WAIT);
        await row.getByTestId("scheduled-run-now").click();
        const detail = page.locator('[data-testid="scheduled-run-detail"][data-run-status="succeeded"]');
        await detail.waitFor(WAIT);
        await waitUntil(async () => ((await detail.getByTestId("scheduled-output").textContent()) === "from the panel" ? true : undefined), {
            timeoutMs: 60_000,
            what: "the run's output in the panel",
        });
        assert.equal(await detail.getByTestId("scheduled-output").getAttribute("data-output-kind"), "text");
        await page.getByTestId("scheduled-back").click();

        await row.getByTestId("scheduled-enabled").click();
        await waitUntil(async () => ((await row.getByTestId("scheduled-enabled").getAttribute("aria-checked")) === "false" ? true : undefined), {
            timeoutMs: 60_000,
            what: "the task to be paused",
        });
        const [task] = (await invokeOk(page, "list_scheduled_tasks", { projectPath: folder })).filter((item) => item.name === "panel task");
        assert.equal(task.enabled, false);

        await row.getByTestId("scheduled-delete").click();
        await page.locator(".ant-modal-confirm-btns .ant-btn-primary").click();
        await row.waitFor({ state: "detached", timeout: 60_000 });
        assert.deepEqual((await invokeOk(page, "list_scheduled_tasks", { projectPath: folder })).filter((item) => item.name === "panel task"), []);
    });

    test("a run does not outlive a killed application and reads interrupted at the next start", TIMEOUT, async () => {
        const pidFile = path.join(app.dirs.root, "bg.pid");
        const task = await invokeOk(page, "create_scheduled_task", {
            task: commandTask(folder, `sleep 600 & echo $! > ${pidFile}; sleep 600`),
        });
        const run = await invokeOk(page, "run_scheduled_task_now", { taskId: task.id });
        await runStatus(page, run.id, ["running"]);
        const background = Number(await waitUntil(() => {
            const text = fs.existsSync(pidFile) ? fs.readFileSync(pidFile, "utf8").trim() : "";
            return text === "" ? undefined : text;
        }, { timeoutMs: 60_000, what: "the background pid" }));
        assert.ok(alive(background));
        // The run's marker (its session and start, read at the next start) is written just after the
        // spawn, while the shell already runs: wait for it, or the kill may come before it exists.
        await waitUntil(() => {
            const marker = findFile(app.dirs.data, run.id);
            return marker !== null && fs.readFileSync(marker, "utf8").endsWith("\n") ? true : undefined;
        }, { timeoutMs: 60_000, what: "the run's marker" });

        process.kill(app.process.pid, "SIGKILL");
        await app.exited;
        const dirs = app.dirs;
        app = await startMivora({ dirs, keepDirs: true });
        await waitUntil(() => (alive(background) ? undefined : true), { timeoutMs: 60_000, what: "the run's processes to end" });

        const { page: again } = await openNewProject(app, browser, "after");
        const interrupted = await invokeOk(again, "get_scheduled_task_run", { runId: run.id });
        assert.equal(interrupted.status, "interrupted");
        assert.equal(interrupted.summary, "应用退出导致执行中断");
    });
});
