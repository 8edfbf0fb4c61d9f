// The show editor's state for the whole interface.

import { useMemo, useState, type ReactNode } from 'react';

import { initialShowEditorValues, type ShowEditorValues } from '../show/editor-state';
import { applyUpdate, settersFor, type Setters } from '../stores/setters';
import { requiredContext } from './context';

export type ShowEditorValue = ShowEditorValues & Setters<ShowEditorValues>;

const showEditor = requiredContext<ShowEditorValue>('useShowEditor must be used within a ShowEditorProvider');
export const useShowEditor = showEditor.use;

export function ShowEditorProvider({ children }: { children: ReactNode }) {
  const [values, setValues] = useState(initialShowEditorValues);
  // The setters never change, so the value changes only with a key.
  const setters = useMemo(
    () =>
      settersFor(initialShowEditorValues(), (key, update) =>
        setValues((previous) => {
          const next = applyUpdate(previous[key], update);
          return Object.is(next, previous[key]) ? previous : { ...previous, [key]: next };
        }),
      ),
    [],
  );
  const value = useMemo(() => ({ ...values, ...setters }), [values, setters]);
  return <showEditor.Context.Provider value={value}>{children}</showEditor.Context.Provider>;
}
