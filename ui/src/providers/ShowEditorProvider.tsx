// The show editor's state for the whole interface.

import { useMemo, useState, type ReactNode } from 'react';

import { showEditorContext } from '../hooks/useShowEditor';
import { initialShowEditorValues } from '../show/editor-state';
import { applyUpdate, settersFor } from '../stores/setters';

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
  return <showEditorContext.Context.Provider value={value}>{children}</showEditorContext.Context.Provider>;
}
