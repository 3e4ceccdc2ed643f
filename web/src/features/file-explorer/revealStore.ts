// Requests to show an entry in the explorer (from a file tab's breadcrumb, the quick search or the
// locate button); the explorer takes each request once.
import { create } from "zustand";

interface RevealState {
    request: { path: string; serial: number } | null;
    reveal(path: string): void;
}

export const useExplorerReveal = create<RevealState>((set, get) => ({
    request: null,
    reveal: (path) => set({ request: { path, serial: (get().request?.serial ?? 0) + 1 } }),
}));
