// The event listeners an object holds until it is disposed. A registration that completes only
// after the dispose is removed at once, so nothing outlives its owner.
export type ListenFunction = (event: string, handler: (payload: unknown) => void) => Promise<() => void>;

export class OwnedListeners {
    private readonly removers: Array<() => void> = [];
    private closed = false;

    constructor(private readonly register: ListenFunction) {}

    get disposed(): boolean {
        return this.closed;
    }

    /** Registers `handler` for `event` and waits for it; a failed registration is logged. */
    async listen(event: string, handler: (payload: unknown) => void): Promise<void> {
        try {
            this.add(await this.register(event, handler));
        } catch (error) {
            console.warn(`Could not listen to ${event}:`, error);
        }
    }

    /** Keeps `remove` for the dispose, or calls it now when that has happened. */
    add(remove: () => void): void {
        if (this.closed) remove();
        else this.removers.push(remove);
    }

    dispose(): void {
        this.closed = true;
        for (const remove of this.removers.splice(0)) remove();
    }
}
