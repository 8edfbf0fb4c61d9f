// Pointer and keyboard editing on the timeline.

export function useTimelineInteraction(): void {}
