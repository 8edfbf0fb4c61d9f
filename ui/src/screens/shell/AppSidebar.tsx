// The sidebar: brand, the Device Manager with the managed devices grouped by
// whether they are online, the guides, and the Bluetooth status rows.

import { useState } from 'react';

import { useDocumentSwitchGuard } from '../../hooks/useDocumentSwitchGuard';
import { useShowEditor } from '../../hooks/useShowEditor';
import { useBleStore, useRouteStore } from '../../stores';
import { SignalStrengthBadge } from '../devices/SignalStrengthBadge';
import { SidebarFaultBadge } from '../notices/FaultNotices';
import type { ViewId } from '../../constants/views';
import { groupRows, sidebarRows, type SidebarRow } from './sidebar-rows';

export interface AppSidebarProps {
  activeView: ViewId;
  setActiveView: (view: ViewId) => void;
}

/** A device's output-fault badge, drawn while its faults need attention. */
export { SidebarFaultBadge };

function NavItem({ view, label, activeView, setActiveView }: AppSidebarProps & { view: ViewId; label: string }) {
  const current = activeView === view;
  return (
    <button
      type="button"
      className={`sidebar-nav-item${current ? ' current' : ''}`}
      aria-current={current ? 'page' : undefined}
      onClick={() => setActiveView(view)}
    >
      {label}
    </button>
  );
}

function DeviceRow({ row, current, onOpen }: { row: SidebarRow; current: boolean; onOpen: () => void }) {
  return (
    <li>
      <button
        type="button"
        className={`sidebar-device-row${current ? ' current' : ''}`}
        aria-current={current ? 'page' : undefined}
        aria-label={`${row.name}, ${row.isDemo ? 'Demo' : row.state}`}
        onClick={onOpen}
      >
        <span className={`status-dot ${row.state}`} aria-hidden="true" />
        <span className="sidebar-device-text">
          <span className="sidebar-device-name" title={row.name}>
            {row.name}
          </span>
          {row.isDemo ? (
            <span className="demo-badge">Demo</span>
          ) : (
            <span className="sidebar-device-state">{row.state}</span>
          )}
        </span>
        <SidebarFaultBadge deviceId={row.deviceId} />
        {row.signal ? (
          <SignalStrengthBadge rssi={row.signal.rssi} compact transport={row.signal.label} kind={row.signal.kind} />
        ) : null}
      </button>
    </li>
  );
}

function DeviceGroup({
  title,
  rows,
  emptyText,
  currentId,
  onOpen,
}: {
  title: string;
  rows: SidebarRow[];
  emptyText: string;
  currentId: string | null;
  onOpen: (deviceId: string) => void;
}) {
  const [open, setOpen] = useState(true);
  const listId = `sidebar-group-${title.toLowerCase()}`;
  return (
    <div className="sidebar-group">
      <button
        type="button"
        className="sidebar-group-header"
        aria-expanded={open}
        aria-controls={listId}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="sidebar-group-title">{title}</span>
        {rows.length > 0 ? <span className="sidebar-group-count">{rows.length}</span> : null}
        <span className="sidebar-group-toggle" aria-hidden="true">
          {open ? '▼' : '▶'}
        </span>
      </button>
      {open ? (
        rows.length === 0 ? (
          <p className="sidebar-empty" id={listId}>
            {emptyText}
          </p>
        ) : (
          <ul className="sidebar-device-list" id={listId} aria-label={`${title} devices`}>
            {rows.map((row) => (
              <DeviceRow
                key={row.deviceId}
                row={row}
                current={row.deviceId === currentId}
                onOpen={() => onOpen(row.deviceId)}
              />
            ))}
          </ul>
        )
      ) : null}
    </div>
  );
}

export function AppSidebar({ activeView, setActiveView }: AppSidebarProps) {
  const capabilities = useBleStore((s) => s.capabilities);
  const managed = useBleStore((s) => s.cachedManagedDevices);
  const snapshot = useBleStore((s) => s.scanSnapshot);
  const rssiByDevice = useBleStore((s) => s.rssiByDevice);
  const routeByDevice = useRouteStore((s) => s.routeByDevice);
  const statusByDevice = useRouteStore((s) => s.statusByDevice);
  const { timelineDeviceId, setTimelineDeviceId } = useShowEditor();
  const maySwitch = useDocumentSwitchGuard();

  const rows = sidebarRows({ managed, snapshot, routeByDevice, statusByDevice, rssiByDevice });
  const { online, offline } = groupRows(rows);
  const connected = rows.filter((r) => r.state === 'connected').length;

  const openDevice = (deviceId: string) => {
    if (!maySwitch({ kind: 'device', deviceId })) return;
    setTimelineDeviceId(deviceId);
    setActiveView('timeline');
  };

  return (
    <aside className="app-sidebar" aria-label="Sidebar">
      <div className="sidebar-brand">
        <strong className="sidebar-brand-name">{capabilities.appName}</strong>
        <span className="sidebar-brand-version">{`v${capabilities.appVersion}`}</span>
      </div>

      <nav className="sidebar-section" aria-label="Device Manager">
        <NavItem view="devices" label="Device Manager" activeView={activeView} setActiveView={setActiveView} />
        {/* The extras slot under the Device Manager is switched off in this build. */}
        {managed.length === 0 ? (
          <p className="sidebar-empty">No managed devices yet.</p>
        ) : (
          <>
            <DeviceGroup
              title="Online"
              rows={online}
              emptyText="No devices online."
              currentId={timelineDeviceId}
              onOpen={openDevice}
            />
            <DeviceGroup
              title="Offline"
              rows={offline}
              emptyText="No devices offline."
              currentId={timelineDeviceId}
              onOpen={openDevice}
            />
          </>
        )}
      </nav>

      <footer className="sidebar-footer">
        {/* So is the extras slot at the top of the footer. */}
        <nav className="sidebar-section" aria-label="Documentation">
          <h2 className="sidebar-section-title">Documentation</h2>
          <NavItem view="documentation" label="Device Guides" activeView={activeView} setActiveView={setActiveView} />
        </nav>
        <dl className="sidebar-status">
          <div className="sidebar-status-row">
            <dt>BLE</dt>
            <dd>{snapshot.isScanning ? 'Scanning' : 'Idle'}</dd>
          </div>
          <div className="sidebar-status-row">
            <dt>Connected</dt>
            <dd>{connected}</dd>
          </div>
        </dl>
      </footer>
    </aside>
  );
}
