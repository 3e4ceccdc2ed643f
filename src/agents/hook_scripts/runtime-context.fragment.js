    // Runtime context for a prompt of Claude or Codex: the helper module of the terminal
    // (MIVORA_RUNTIME_HELPER) gives the text, which is printed as the hook's answer so that the agent
    // adds it to the user's prompt. Runs while the record is posted; the script's exit waits for it.
    // Spliced into both hook scripts, where `contextAgent`, `contextEvent`, `input` and
    // `runtimeContext` are in scope.
    if ((contextAgent === 'claude' || contextAgent === 'codex') && contextEvent === 'userpromptsubmit' &&
        process.env.MIVORA_RUNTIME_HELPER) {
        runtimeContext = (async () => {
            // The helper bounds its own request; this only guards against one that never settles.
            const HELPER_LIMIT_MS = 1500;
            let limitTimer;
            try {
                const helper = require(process.env.MIVORA_RUNTIME_HELPER);
                const prompt = typeof input.prompt === 'string' ? input.prompt : undefined;
                const limit = new Promise((resolve) => {
                    limitTimer = setTimeout(() => resolve(null), HELPER_LIMIT_MS);
                });
                const context = await Promise.race([Promise.resolve(helper.getContext({ prompt })), limit]);
                if (context && typeof context.text === 'string' && context.text !== '') {
                    const answer = {
                        hookSpecificOutput: { hookEventName: 'UserPromptSubmit', additionalContext: context.text },
                    };
                    await new Promise((resolve) => process.stdout.write(`${JSON.stringify(answer)}\n`, () => resolve()));
                }
            } catch {
                // No context: the prompt goes on without it.
            } finally {
                clearTimeout(limitTimer);
            }
        })();
    }
