// An in-memory Storage for tests; several stores handed the same instance behave like windows
// sharing one origin's local storage.
import type { StorageLike } from "../storage/browserStorage";

export class MemoryStorage implements StorageLike {
    private readonly items = new Map<string, string>();
    writes = 0;

    get length(): number {
        return this.items.size;
    }

    key(index: number): string | null {
        return [...this.items.keys()][index] ?? null;
    }

    getItem(key: string): string | null {
        return this.items.get(key) ?? null;
    }

    setItem(key: string, value: string): void {
        this.writes++;
        this.items.set(key, String(value));
    }

    removeItem(key: string): void {
        this.items.delete(key);
    }

    clear(): void {
        this.items.clear();
    }

    json(key: string): unknown {
        const text = this.items.get(key);
        return text === undefined ? undefined : JSON.parse(text);
    }

    keys(): string[] {
        return [...this.items.keys()];
    }
}
