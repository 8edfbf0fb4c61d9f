// The fault and show-status elements of the workspace and the sidebar: the
// notice above Manual Testing's output table, the per-output alert button of
// a Show Editor lane and its dialog, the show status badge and the sidebar's
// fault badge. They hold no device state: each re-renders from the fault
// store as the device's reports arrive.

import { useState } from 'react';

import { errorText } from '../../bridge/invoke';
import {
  dismissFaults,
  faultAgeText,
  faultMetaText,
  faultReadingText,
  faultSummaryText,
  faultTone,
  groupFaultsByCode,
  outputLabel,
  resetFaultCounters,
  triggerNumber,
  useFaultAlertVisible,
  useFaultReport,
  useFaultSummary,
  useOutputFaults,
  useShowStatus,
  type OutputFault,
} from '../../faults';
import type { TriggerTab } from '../../show/lanes';
import { Modal, ModalHeader } from '../dialogs/Modal';

export function OutputFaultList({ faults, up }: { faults: readonly OutputFault[]; up: number }) {
  return (
    <div className="fault-list">
      {groupFaultsByCode(faults).map((group) => (
        <div key={group.code} className={`fault-group tone-${group.tone}`}>
          <div className="fault-group-label">{group.label}</div>
          <ul>
            {group.faults.map((f, i) => {
              const meta = faultMetaText(f, up);
              return (
                <li key={`${f.outputId}-${i}`}>
                  <strong>{outputLabel(f.outputId)}</strong> — {faultReadingText(f)}
                  {meta ? ` · ${meta}` : ''}
                </li>
              );
            })}
          </ul>
        </div>
      ))}
    </div>
  );
}

type FaultAction = 'dismiss' | 'reset';

/** Which of the two device actions runs and the last failure, as both fault surfaces show them. */
function useFaultActions(deviceId: string | null) {
  const [running, setRunning] = useState<FaultAction | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async (action: FaultAction) => {
    if (!deviceId || running) return;
    setRunning(action);
    setError(null);
    try {
      await (action === 'dismiss' ? dismissFaults(deviceId) : resetFaultCounters(deviceId));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(null);
    }
  };
  return { running, error, run };
}

export function OutputFaultNotice({ deviceId }: { deviceId: string | null }) {
  const summary = useFaultSummary(deviceId);
  const { running, error, run } = useFaultActions(deviceId);
  if (!summary.state) return null;
  const live = summary.active.length > 0;
  return (
    <section
      className={`output-fault-notice state-${summary.state} tone-${summary.tone ?? 'low'}`}
      role="status"
      aria-label={live ? 'Output fault' : 'Output fault history'}
    >
      <header className="output-fault-notice-header">
        <h3>{live ? 'Output fault' : 'Output fault history'}</h3>
        <div className="output-fault-notice-actions">
          <button type="button" disabled={running !== null} onClick={() => void run('dismiss')}>
            {running === 'dismiss' ? 'Dismissing…' : 'Dismiss'}
          </button>
          <button type="button" disabled={running !== null} onClick={() => void run('reset')}>
            {running === 'reset' ? 'Resetting…' : 'Reset counters'}
          </button>
        </div>
      </header>
      {live && <OutputFaultList faults={summary.active} up={summary.up} />}
      {summary.history.length > 0 && (
        <>
          <h4>This session</h4>
          <OutputFaultList faults={summary.history} up={summary.up} />
        </>
      )}
      <p className="hint">
        {live
          ? 'The device cut the output itself. It clears on its own once the condition is gone; Dismiss just acknowledges it and leaves the trip counts intact.'
          : 'Already cleared. The trip counts are kept so a repeatedly failing output stays visible — Reset counters is the only thing that clears them short of a reboot.'}
      </p>
      {error !== null && <p className="modal-error">Failed: {error}</p>}
    </section>
  );
}

/** The output's faults that are active or have trips. */
const noted = (faults: readonly OutputFault[]) => faults.filter((f) => f.active || f.count > 0);

export function OutputAlertButton({
  deviceId,
  outputId,
  onOpen,
}: {
  deviceId: string | null;
  outputId: string;
  onOpen: () => void;
}) {
  const faults = noted(useOutputFaults(deviceId, outputId));
  if (faults.length === 0) return null;
  const tone = faults.some((f) => faultTone(f) === 'high') ? 'high' : 'low';
  const live = faults.some((f) => f.active);
  const total = faults.reduce((sum, f) => sum + f.count, 0);
  const hint = live
    ? 'Output fault — click for detail'
    : `${total}${total === 1 ? ' trip' : ' trips'} this session — click for detail`;
  return (
    <button
      type="button"
      className={`output-alert-button tone-${tone}${live ? ' output-alert live' : ''}`}
      title={hint}
      aria-label={hint}
      onClick={onOpen}
    >
      ⚠{total > 1 ? <span className="output-alert-count">{total}</span> : null}
    </button>
  );
}

export function OutputAlertsDialog(props: {
  deviceId: string | null;
  outputId: string;
  outputLabel: string;
  onClose: () => void;
  canControl: boolean;
}) {
  const faults = useOutputFaults(props.deviceId, props.outputId);
  const report = useFaultReport(props.deviceId);
  const { running, error, run } = useFaultActions(props.deviceId);
  const up = report?.up ?? 0;
  const mine = new Set(faults);
  const others: string[] = [];
  for (const f of report?.faults ?? []) {
    if (mine.has(f) || !(f.active || f.count > 0)) continue;
    const label = outputLabel(f.outputId);
    if (!others.includes(label)) others.push(label);
  }
  const live = faults.some((f) => f.active);
  const disabled = !props.canControl || running !== null || faults.length === 0;
  return (
    <Modal label={`Output alerts: ${props.outputLabel}`} onClose={props.onClose} className="output-alerts-dialog">
      <ModalHeader eyebrow="Output alerts" title={props.outputLabel} close={props.onClose} />
      <div className="modal-body">
        {faults.length === 0 ? (
          <p>No faults recorded for this output.</p>
        ) : (
          groupFaultsByCode(faults).map((group) => (
            <div key={group.code} className={`fault-group tone-${group.tone}`}>
              <div className="fault-group-label">{group.label}</div>
              {group.faults.map((f, i) => {
                const age = faultAgeText(f, up);
                return (
                  <dl key={i} className="fault-detail">
                    <dt>State</dt>
                    <dd>
                      <span className={`status-tag ${f.active ? 'faulted' : 'cleared'}`}>
                        {f.active ? 'Faulted now' : 'Cleared'}
                      </span>
                    </dd>
                    <dt>Reading</dt>
                    <dd>{faultReadingText(f)}</dd>
                    <dt>Trips this session</dt>
                    <dd>
                      <strong>{f.count}</strong>
                      {f.count > 1 ? ' — this output keeps failing' : ''}
                    </dd>
                    {age && (
                      <>
                        <dt>Last trip</dt>
                        <dd>{age}</dd>
                      </>
                    )}
                  </dl>
                );
              })}
            </div>
          ))
        )}
        <p className="hint">
          {live
            ? 'The device cut the output itself. It clears on its own once the condition is gone.'
            : 'Trip counts are kept so a repeatedly failing output stays visible. They reset on reboot, or with Reset counters.'}
        </p>
        <div className="modal-actions">
          <button type="button" disabled={disabled} onClick={() => void run('dismiss')}>
            {running === 'dismiss' ? 'Dismissing…' : 'Dismiss alert'}
          </button>
          <button type="button" disabled={disabled} onClick={() => void run('reset')}>
            {running === 'reset' ? 'Resetting…' : 'Reset counters'}
          </button>
        </div>
        <p className="hint">
          Both actions apply to the whole device{others.length > 0 ? `, including ${others.join(', ')}` : ''}. Dismiss
          clears the alert and keeps the counts; Reset counters clears the counts too.
        </p>
        {!props.canControl && <p className="hint">Connect to the device to change anything here.</p>}
        {error !== null && <p className="modal-error">Failed: {error}</p>}
      </div>
    </Modal>
  );
}

export function ShowStatusBadge({
  deviceId,
  triggerTabs,
}: {
  deviceId: string | null;
  triggerTabs: readonly TriggerTab[];
}) {
  const status = useShowStatus(deviceId);
  if (!status) return null;
  const n = status.running ? triggerNumber(status.trigger) : null;
  const name = n === null ? null : (triggerTabs.find((t) => Number(t.id) === n)?.name ?? `Trigger ${n}`);
  const audio = [status.ambient ? 'ambient' : null, status.triggerAudio ? 'audio' : null].filter(Boolean).join(' + ');
  return (
    <span className={`show-status-badge ${status.running ? 'running' : 'idle'}`} role="status" aria-label="Show status">
      <span className={`show-status-dot${status.running ? ' running' : ''}`} aria-hidden="true" />
      <span className="show-status-label">{status.running ? 'Running' : 'Idle'}</span>
      {name && <span className="show-status-detail">{name}</span>}
      {audio && <span className="show-status-detail">♪ {audio}</span>}
    </span>
  );
}

export function SidebarFaultBadge({ deviceId }: { deviceId: string }) {
  const visible = useFaultAlertVisible(deviceId);
  const summary = useFaultSummary(deviceId);
  if (!visible || !summary.state) return null;
  const count = summary.listed.length;
  const label = `${count} output fault${count === 1 ? '' : 's'}. ${faultSummaryText(summary, summary.up)}`;
  return (
    <span
      className={`sidebar-fault-badge ${summary.state} tone-${summary.tone ?? 'low'}`}
      role="img"
      aria-label={label}
    >
      ⚠{count >= 2 ? <span className="sidebar-fault-count">{count}</span> : null}
      <span className="sidebar-fault-tip" role="tooltip">
        {groupFaultsByCode(summary.listed).map((group) => (
          <span key={group.code} className={`fault-group tone-${group.tone}`}>
            <span className="fault-group-label">{group.label}</span>
            {group.faults.map((f, i) => {
              const meta = faultMetaText(f, summary.up);
              return (
                <span key={i} className="sidebar-fault-line">
                  {outputLabel(f.outputId)} — {faultReadingText(f)}
                  {meta ? ` · ${meta}` : ''}
                </span>
              );
            })}
          </span>
        ))}
      </span>
    </span>
  );
}
