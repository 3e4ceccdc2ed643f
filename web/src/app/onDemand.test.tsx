// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { Component, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { onDemand, useOnDemand, type OnDemandModule } from "./onDemand";

afterEach(cleanup);

type Module = { text: string };

function deferred() {
    let resolve!: (module: Module) => void;
    let reject!: (error: unknown) => void;
    const promise = new Promise<Module>((ok, fail) => {
        resolve = ok;
        reject = fail;
    });
    return { promise, resolve, reject };
}

const renders: Array<string | null> = [];

function Shows({ module, wanted }: { module: OnDemandModule<Module>; wanted: boolean }) {
    const loaded = useOnDemand(module, wanted);
    renders.push(loaded?.text ?? null);
    return <p data-testid="shown">{loaded?.text ?? "nothing"}</p>;
}

class Boundary extends Component<{ children: ReactNode }, { error: string | null }> {
    state = { error: null as string | null };
    static getDerivedStateFromError(error: unknown) {
        return { error: String(error) };
    }
    render() {
        return this.state.error === null ? this.props.children : <p data-testid="failed">{this.state.error}</p>;
    }
}

describe("code loaded on demand", () => {
    it("loads once when first wanted, and draws a module already in at the first render", async () => {
        const load = deferred();
        const importer = vi.fn(() => load.promise);
        const module = onDemand(importer);
        const { rerender } = render(<Shows module={module} wanted={false} />);
        expect(importer).not.toHaveBeenCalled();

        rerender(<Shows module={module} wanted />);
        expect(screen.getByTestId("shown").textContent).toBe("nothing");
        await act(async () => load.resolve({ text: "parts" }));
        expect(screen.getByTestId("shown").textContent).toBe("parts");

        cleanup();
        renders.length = 0;
        render(<Shows module={module} wanted />);
        expect(renders).toEqual(["parts"]);
        expect(importer).toHaveBeenCalledTimes(1);
    });

    it("a load started ahead of time is shared with the component", async () => {
        const load = deferred();
        const importer = vi.fn(() => load.promise);
        const module = onDemand(importer);
        const ahead = module.load();
        render(<Shows module={module} wanted />);
        await act(async () => load.resolve({ text: "page" }));
        await expect(ahead).resolves.toEqual({ text: "page" });
        expect(screen.getByTestId("shown").textContent).toBe("page");
        expect(importer).toHaveBeenCalledTimes(1);
    });

    it("a failed load reaches the error boundary, and the next load tries again", async () => {
        vi.spyOn(console, "error").mockImplementation(() => {});
        const first = deferred();
        const importer = vi.fn(() => first.promise);
        const module = onDemand(importer);
        render(
            <Boundary>
                <Shows module={module} wanted />
            </Boundary>,
        );
        await act(async () => first.reject(new Error("chunk gone")));
        expect(screen.getByTestId("failed").textContent).toContain("chunk gone");

        importer.mockImplementation(() => Promise.resolve({ text: "back" }));
        await expect(module.load()).resolves.toEqual({ text: "back" });
        expect(module.current).toEqual({ text: "back" });
        expect(importer).toHaveBeenCalledTimes(2);
    });
});
