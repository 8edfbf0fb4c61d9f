// Opening, saving and exporting show files.

export function useShowFileActions(): void {}
