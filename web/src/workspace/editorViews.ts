// Where each open file's editor stood (cursor and scroll), kept for workspace recovery. The file
// views record their position here and take the restored one when they open.

/** Where a file's editor stood: its cursor and its scroll position. */
export interface EditorView {
    lineNumber: number;
    column: number;
    scrollTop: number;
    scrollLeft: number;
}

export class EditorViewRegistry {
    private views: Record<string, EditorView> = {};
    private readonly listeners = new Set<() => void>();

    /** The restored views of a project, handed over once its context is applied. */
    handOff(views: Readonly<Record<string, EditorView>>): void {
        this.views = { ...views };
        this.changed();
    }

    record(path: string, view: EditorView): void {
        const current = this.views[path];
        if (current && current.lineNumber === view.lineNumber && current.column === view.column && current.scrollTop === view.scrollTop && current.scrollLeft === view.scrollLeft) return;
        this.views = { ...this.views, [path]: view };
        this.changed();
    }

    viewOf(path: string): EditorView | undefined {
        return this.views[path];
    }

    /** The views of the given open files. */
    viewsFor(paths: Iterable<string>): Record<string, EditorView> {
        const result: Record<string, EditorView> = {};
        for (const path of paths) if (this.views[path]) result[path] = this.views[path]!;
        return result;
    }

    clear(): void {
        if (Object.keys(this.views).length === 0) return;
        this.views = {};
        this.changed();
    }

    subscribe(listener: () => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    private changed(): void {
        for (const listener of this.listeners) listener();
    }
}
