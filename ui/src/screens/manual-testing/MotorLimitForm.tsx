// The overload limit form both motor panels share: refilled from the device
// whenever one of its five limit values changes.

import { useEffect, useState } from 'react';

import type { MotorStatus } from '../../bridge/replies';
import type { JsonObject } from '../../bridge/types';
import { Field, Select } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import {
  DEFAULT_LIMIT_FIELDS,
  limitApplyAllowed,
  limitFieldsFromStatus,
  limitValuesKey,
  motorLimitsObject,
  type LimitFields,
} from './motor';

export function MotorLimitForm({
  status,
  busy,
  disabled,
  onApply,
}: {
  status: MotorStatus | null;
  busy: boolean;
  disabled: boolean;
  onApply: (limits: JsonObject) => void;
}) {
  const [fields, setFields] = useState<LimitFields>(() =>
    status ? limitFieldsFromStatus(status) : DEFAULT_LIMIT_FIELDS,
  );
  const key = limitValuesKey(status);
  useEffect(() => {
    if (status) setFields(limitFieldsFromStatus(status));
    // Only a change of the device's values refills the form.
  }, [key]);
  const field = (name: keyof LimitFields) => (e: { target: { value: string } }) =>
    setFields((f) => ({ ...f, [name]: e.target.value }));
  const off = busy || disabled;

  return (
    <div className="mt-row motor-limits">
      <Field label="Amp limit (A, 0 = off)">
        <TextInput type="number" min={0} step={0.1} disabled={off} value={fields.limit} onChange={field('limit')} />
      </Field>
      <Field label="Response time (ms)">
        <TextInput
          type="number"
          min={0}
          step={10}
          disabled={off}
          value={fields.debounce}
          onChange={field('debounce')}
        />
      </Field>
      <Field label="Trips before latch">
        <TextInput type="number" min={1} step={1} disabled={off} value={fields.trips} onChange={field('trips')} />
      </Field>
      <Field label="Trip mode">
        <Select disabled={off} value={fields.mode} onChange={field('mode')}>
          <option value="count">Count</option>
          <option value="window">Window</option>
        </Select>
      </Field>
      {fields.mode === 'window' && (
        <Field label="Window (ms)">
          <TextInput
            type="number"
            min={0}
            step={100}
            disabled={off}
            value={fields.windowMs}
            onChange={field('windowMs')}
          />
        </Field>
      )}
      <button
        type="button"
        disabled={off || !limitApplyAllowed(fields)}
        onClick={() => onApply(motorLimitsObject(fields))}
      >
        Apply
      </button>
    </div>
  );
}

/** The explanation under the form, after its own first sentence. */
export function LimitHint({ lead }: { lead: string }) {
  return (
    <p className="hint">
      {lead}
      <b>Count</b> = cumulative trips until re-enable; <b>Window</b> = max trips within the window. Hardware VDS
      protection always applies. Defaults: 6 A / 200 ms / 6 trips / window / 10000 ms.
    </p>
  );
}
