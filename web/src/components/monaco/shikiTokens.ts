// TextMate grammars (from the grammar library, loaded per language on first use) as Monaco token
// providers. Each token's type is its innermost scope; Monaco matches theme rules by dotted prefix,
// so "string.quoted.double.ts" takes the colour of a "string" rule.

import { loadGrammar } from "../grammars/grammarLoaders";

const LINE_TIME_LIMIT_MS = 100;
const FIRST_LINE_TIME_LIMIT_MS = 1_000;

interface RuleStack {
    equals(other: RuleStack): boolean;
}

interface LineGrammar {
    tokenizeLine(line: string, state: RuleStack | null, timeLimit?: number): {
        tokens: Array<{ startIndex: number; scopes: string[] }>;
        ruleStack: RuleStack;
        stoppedEarly: boolean;
    };
}

/** Monaco's line state around a grammar's rule stack. */
export class GrammarState {
    constructor(
        readonly stack: RuleStack | null,
        readonly fresh = true,
    ) {}
    clone(): GrammarState {
        return this;
    }
    equals(other: GrammarState): boolean {
        if (!(other instanceof GrammarState)) return false;
        if (this.stack === other.stack) return this.fresh === other.fresh;
        return this.stack !== null && other.stack !== null && this.stack.equals(other.stack) && this.fresh === other.fresh;
    }
}

export interface LineTokens {
    tokens: Array<{ startIndex: number; scopes: string }>;
    endState: GrammarState;
}

export interface TokensProvider {
    getInitialState(): GrammarState;
    tokenize(line: string, state: GrammarState): LineTokens;
}

/** The tokens provider for a grammar id, or null when the grammar library does not know it. */
export async function grammarTokensProvider(language: string, limits: { lineMs?: number; firstLineMs?: number } = {}): Promise<TokensProvider | null> {
    let grammar: LineGrammar | null;
    try {
        grammar = (await loadGrammar(language)) as LineGrammar | null;
    } catch (error) {
        console.warn("grammar failed to load", language, error);
        return null;
    }
    if (grammar === null) return null;
    const loaded = grammar;
    return {
        getInitialState: () => new GrammarState(null, true),
        tokenize(line, state) {
            const result = loaded.tokenizeLine(line, state.stack, state.fresh ? (limits.firstLineMs ?? FIRST_LINE_TIME_LIMIT_MS) : (limits.lineMs ?? LINE_TIME_LIMIT_MS));
            const tokens = result.tokens.map((token) => ({ startIndex: token.startIndex, scopes: token.scopes[token.scopes.length - 1] ?? "" }));
            // A line that ran out of time carries the state it started with, so the next line is
            // read as well as it can be instead of inheriting a half-finished stack.
            const endState = result.stoppedEarly ? new GrammarState(state.stack, false) : new GrammarState(result.ruleStack, false);
            return { tokens, endState };
        },
    };
}
