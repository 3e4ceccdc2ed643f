// A test reporter that writes the path of every test file with a failing test, one a line. The
// suite's runner reruns only those files, one at a time, once the whole suite has run.
export default async function* failedFiles(source) {
    const files = new Set();
    for await (const event of source) {
        if (event.type === "test:fail" && event.data.file && !event.data.todo) files.add(event.data.file);
    }
    for (const file of files) yield `${file}\n`;
}
