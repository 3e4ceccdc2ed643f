// The window's store is made of slices: each feature owns a part of the state (its fields and the
// actions that change them) and exports the function that creates it from the store's `set` and
// `get`. `createAppStore` puts the slices together.

/** The store's `set` as a slice sees it: a patch of the slice's own fields, or a function of the
 * state giving one. */
export type SliceSet<S> = (patch: Partial<S> | ((state: S) => Partial<S>)) => void;

export type SliceCreator<S> = (set: SliceSet<S>, get: () => S) => S;
