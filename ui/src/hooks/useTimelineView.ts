// Everything the timeline shows, derived from the show editor's state and the
// stores: the open file, its document, lanes, ruler and control gates.

export function useTimelineView(): void {}
