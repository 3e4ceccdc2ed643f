    // Runtime context for a prompt of Claude or Codex: the text of the terminal's helper module is
    // printed as the hook's answer, so that the agent adds it to the user's prompt. Runs while the
    // record is posted; the script's exit waits for it. Spliced into both hook scripts, where
    // `contextAgent`, `contextEvent`, `input` and `contextStep` are in scope.
    if ((contextAgent === 'claude' || contextAgent === 'codex') && contextEvent === 'userpromptsubmit' &&
        process.env.MIVORA_RUNTIME_HELPER) {
        contextStep = (async () => {
            const context = await runtimeContext({ prompt: typeof input.prompt === 'string' ? input.prompt : undefined });
            if (!context || typeof context.text !== 'string' || context.text === '') return;
            const answer = { hookSpecificOutput: { hookEventName: 'UserPromptSubmit', additionalContext: context.text } };
            await new Promise((resolve) => process.stdout.write(`${JSON.stringify(answer)}\n`, () => resolve()));
        })().catch(() => {});
    }
