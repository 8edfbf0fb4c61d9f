// The show editor's state as hooks and screens read it; ShowEditorProvider
// holds it for the whole interface.

import type { ShowEditorValues } from '../show/editor-state';
import type { Setters } from '../stores/setters';
import { requiredContext } from './context';

export type ShowEditorValue = ShowEditorValues & Setters<ShowEditorValues>;

export const showEditorContext = requiredContext<ShowEditorValue>('useShowEditor must be used within a ShowEditorProvider');
export const useShowEditor = showEditorContext.use;
