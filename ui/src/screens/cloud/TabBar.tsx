// A row of tab buttons: the panel's tabs and the Audio tab's sub-tabs.

export interface TabChoice<T extends string> {
  id: T;
  label: string;
}

export function TabBar<T extends string>(props: {
  label: string;
  tabs: readonly TabChoice<T>[];
  active: T;
  choose: (id: T) => void;
}) {
  return (
    <div className="cloud-tabs" role="tablist" aria-label={props.label}>
      {props.tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          aria-selected={props.active === t.id}
          className={props.active === t.id ? 'active' : ''}
          onClick={() => props.choose(t.id)}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}
