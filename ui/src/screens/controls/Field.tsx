// A labelled field: a label's text and the control it names (a text field,
// a choice). The label holds the text alone and points at the control
// (htmlFor), so that a click on it focuses the control and the control's
// name is that text, whatever the control holds.
//
// A label that holds its control names it, in the window's engine
// (WebKitGTK), by all the label's text, which takes in what the control
// holds (a text field's value or placeholder, a choice's option) and a
// button beside it: a screen reader heard "Name Trigger1" for the Show
// Editor's Name field, and kept hearing it while the user typed. Naming such
// a control by aria-labelledby as well gave, for a field shown after the
// reader had read the page, both names in one ("SSID SSID").
//
// A TextInput or Select inside a Field is the control the label points at:
// the Field gives it its id.

import { createContext, useContext, useId, type ReactNode, type SelectHTMLAttributes } from 'react';

const FieldControl = createContext<string | undefined>(undefined);

export function Field({
  label,
  className = 'field',
  children,
}: {
  label: ReactNode;
  className?: string;
  children: ReactNode;
}) {
  const id = useId();
  return (
    <div className={className}>
      <label htmlFor={id}>{label}</label>
      <FieldControl.Provider value={id}>{children}</FieldControl.Provider>
    </div>
  );
}

/** The id of a control: the one the label of the Field that holds it
 * points at, else its own. */
export function useFieldControlId(own: string | undefined): string | undefined {
  return useContext(FieldControl) ?? own;
}

/** A choice of a Field. */
export function Select(props: SelectHTMLAttributes<HTMLSelectElement>) {
  return <select {...props} id={useFieldControlId(props.id)} />;
}
