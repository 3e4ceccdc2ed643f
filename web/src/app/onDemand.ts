// Code loaded when it is first needed, drawn without a suspense boundary: once the module is in,
// a component that uses it draws it in the same render (a suspended first render would hold the
// content back for the boundary's reveal throttle even when the code came long before).
import { useEffect, useState } from "react";

export interface OnDemandModule<M> {
    /** The module once it has loaded, else null. */
    readonly current: M | null;
    /** Loads the module (once; a failed load is tried again at the next call). */
    load(): Promise<M>;
}

export function onDemand<M>(importer: () => Promise<M>): OnDemandModule<M> {
    let current: M | null = null;
    let loading: Promise<M> | null = null;
    return {
        get current() {
            return current;
        },
        load() {
            loading ??= importer().then(
                (module) => (current = module),
                (error: unknown) => {
                    loading = null;
                    throw error;
                },
            );
            return loading;
        },
    };
}

/** The module while `wanted`, loading it when it is not in yet (null until then). A load that
 * fails is thrown from the render, for the nearest error boundary. */
export function useOnDemand<M>(module: OnDemandModule<M>, wanted = true): M | null {
    const [failure, setFailure] = useState<{ error: unknown } | null>(null);
    const [, setLoaded] = useState<M | null>(null);
    const missing = wanted && module.current === null;
    useEffect(() => {
        if (!missing) return;
        let alive = true;
        module.load().then(
            (loaded) => {
                if (alive) setLoaded(() => loaded);
            },
            (error: unknown) => {
                if (alive) setFailure({ error });
            },
        );
        return () => {
            alive = false;
        };
    }, [module, missing]);
    if (failure !== null) throw failure.error;
    return wanted ? module.current : null;
}
