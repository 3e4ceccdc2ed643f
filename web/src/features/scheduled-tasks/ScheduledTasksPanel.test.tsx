// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { changeInterfaceLanguage, initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import type { ScheduledTasksApi } from "./scheduledTasksApi";
import type { ScheduledRun, ScheduledTask } from "./scheduledTasksModel";
import { ScheduledTasksPanel } from "./ScheduledTasksPanel";

beforeAll(async () => {
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
    initI18n();
    installBrowserStubs();
    await changeInterfaceLanguage("en-US");
});
afterEach(cleanup);

const task: ScheduledTask = {
    id: "t1", projectPath: "/p/a", projectName: "a", name: "Nightly build", executionKind: "command", agentId: null, prompt: null,
    command: "make", shell: "cmd", schedule: { kind: "daily", time: "09:00" }, timezone: "UTC", enabled: true,
    nextRunAtMs: Date.UTC(2030, 0, 1, 9), timeoutMs: 60_000, missedRunPolicy: "skip", notificationPolicy: "failures",
    createdAtMs: 0, updatedAtMs: 0, deletedAtMs: null,
};

function fakeApi() {
    const runs: ScheduledRun[] = [];
    const api = {
        listTasks: vi.fn(async () => [task]),
        listRuns: vi.fn(async () => [...runs]),
        create: vi.fn(), update: vi.fn(), setEnabled: vi.fn(async () => task), remove: vi.fn(async () => null),
        runNow: vi.fn(async () => {
            const run: ScheduledRun = {
                id: "r1", taskId: "t1", taskName: task.name, projectPath: "/p/a", trigger: "manual", scheduledAtMs: null, status: "succeeded",
                configSnapshot: task, startedAtMs: 1000, completedAtMs: 4000, exitCode: 0, summary: "执行完成", error: null, logAvailable: true, createdAtMs: 1000,
            };
            runs.unshift(run);
            return run;
        }),
        getRun: vi.fn(async () => runs[0]),
        getLog: vi.fn(async () => "status: succeeded\nexitCode: 0\n\n--- output ---\nbuilt ok"),
        cancel: vi.fn(async () => null),
        preview: vi.fn(async (_schedule: unknown, zone: string) => {
            if (zone !== "UTC") throw "时区必须是有效的 IANA 时区名称";
            return [Date.UTC(2030, 0, 1, 9)];
        }),
        onChanged: vi.fn(async () => () => undefined),
    };
    return api;
}

describe("ScheduledTasksPanel", () => {
    it("lists the project's tasks, runs one now and shows its output and log", async () => {
        const api = fakeApi();
        render(<ScheduledTasksPanel projectPath="/p/a" api={api as unknown as ScheduledTasksApi} inspectAgents={async () => []} />);
        await screen.findByText("Nightly build");
        expect(api.onChanged).toHaveBeenCalled();
        await act(async () => fireEvent.click(screen.getByTestId("scheduled-run-now")));
        await waitFor(() => expect(screen.getByTestId("scheduled-output").textContent).toBe("built ok"));
        expect(screen.getByTestId("scheduled-raw-log").textContent).toContain("status: succeeded");
        fireEvent.click(screen.getByTestId("scheduled-back"));
        await screen.findAllByTestId("scheduled-run-row");
    });

    it("previews the schedule and shows the back end's text for an unknown zone", async () => {
        const api = fakeApi();
        render(<ScheduledTasksPanel projectPath="/p/a" api={api as unknown as ScheduledTasksApi} inspectAgents={async () => []} />);
        await screen.findByText("Nightly build");
        fireEvent.click(screen.getByTestId("scheduled-edit"));
        await waitFor(() => expect(api.preview).toHaveBeenCalled(), { timeout: 5000 });
        fireEvent.change(screen.getByTestId("scheduled-timezone"), { target: { value: "Mars/Olympus" } });
        await waitFor(() => expect(screen.getByTestId("scheduled-preview").textContent).toBe("时区必须是有效的 IANA 时区名称"), { timeout: 5000 });
    });
});

describe("ScheduledTasksPanel, agents and output", () => {
    const agents = async () => [
        { id: "claude", name: "Claude Code", installed: true },
        { id: "codex", name: "Codex", installed: true },
    ];

    it("the editor lists the inspected agents, Codex alone selectable, and shows an inspection failure", async () => {
        const api = fakeApi();
        const view = render(<ScheduledTasksPanel projectPath="/p/a" api={api as unknown as ScheduledTasksApi} inspectAgents={agents} />);
        await screen.findByText("Nightly build");
        fireEvent.click(screen.getByTestId("scheduled-create"));
        fireEvent.mouseDown(within(screen.getByTestId("scheduled-agent")).getByRole("combobox"));
        const claude = await screen.findByText("Claude Code · Unattended read-only runs are not supported yet");
        expect(claude.closest(".ant-select-item")?.className).toContain("disabled");
        const codex = screen.getAllByText("Codex").find((node) => node.closest(".ant-select-item") !== null)!;
        expect(codex.closest(".ant-select-item")?.className).not.toContain("disabled");
        view.unmount();

        render(<ScheduledTasksPanel projectPath="/p/a" api={api as unknown as ScheduledTasksApi} inspectAgents={() => Promise.reject("inspection broke")} />);
        await screen.findByText("Nightly build");
        fireEvent.click(screen.getByTestId("scheduled-create"));
        expect((await screen.findByTestId("scheduled-agents-error")).textContent).toBe("Could not read the installed agents: inspection broke");
    });

    it("an agent run's output is rendered as Markdown, a command run's stays plain text", async () => {
        for (const [kind, expected] of [["agent", "markdown"], ["command", "text"]] as const) {
            const api = fakeApi();
            api.getLog.mockResolvedValue("status: succeeded\nexitCode: 0\n\n--- output ---\n# Report\n\n**all good**");
            const runNow = api.runNow.getMockImplementation()!;
            api.runNow.mockImplementation(async () => {
                const made = await runNow();
                made.configSnapshot = { ...task, executionKind: kind };
                return made;
            });
            const view = render(<ScheduledTasksPanel projectPath="/p/a" api={api as unknown as ScheduledTasksApi} inspectAgents={agents} />);
            await screen.findByText("Nightly build");
            await act(async () => fireEvent.click(screen.getByTestId("scheduled-run-now")));
            const output = await screen.findByTestId("scheduled-output");
            expect(output.dataset.outputKind).toBe(expected);
            if (kind === "agent") {
                await waitFor(() => expect(output.querySelector("h1")?.textContent).toBe("Report"));
                expect(output.querySelector("strong")?.textContent).toBe("all good");
            } else {
                await waitFor(() => expect(output.textContent).toBe("# Report\n\n**all good**"));
            }
            view.unmount();
        }
    });

    it("the list's scroll position is kept per scope and restored when the view returns", async () => {
        const api = fakeApi();
        render(<ScheduledTasksPanel projectPath="/p/a" api={api as unknown as ScheduledTasksApi} inspectAgents={agents} />);
        await screen.findByText("Nightly build");
        const panel = () => screen.getByTestId("scheduled-tasks-panel");
        panel().scrollTop = 120;
        fireEvent.scroll(panel());
        fireEvent.click(screen.getByTestId("scheduled-edit"));
        await screen.findByTestId("scheduled-editor");
        fireEvent.click(screen.getByText("Cancel"));
        await screen.findByText("Nightly build");
        expect(panel().scrollTop).toBe(120);
        cleanup();

        // A new panel in the same window (the tab reopened) starts where the scope was left.
        render(<ScheduledTasksPanel projectPath="/p/a" api={api as unknown as ScheduledTasksApi} inspectAgents={agents} />);
        await screen.findByText("Nightly build");
        expect(panel().scrollTop).toBe(120);
    });
});
