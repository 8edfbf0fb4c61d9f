// The shell's views, the device workspace's tabs and the rules that choose
// which of them is shown. Pure: the root holds the state.

import { TEST_SWITCHES } from '../../constants/build-switches';
import { DEMO_DEVICE_ID } from '../../constants/demo';
import type { ViewId, WorkspaceTabId } from '../../constants/views';

/** Views no control of this build selects; they show nothing. */
export const RESERVED_VIEWS: ReadonlySet<ViewId> = new Set<ViewId>([
  'cloud-account',
  'cloud-audio',
  'cloud-devices',
  'protocol',
  'overview',
  'debug',
]);

export interface WorkspaceTab {
  id: WorkspaceTabId;
  label: string;
  side: 'left' | 'right';
}

/** Every workspace tab, in bar order. */
export const WORKSPACE_TABS: readonly WorkspaceTab[] = [
  { id: 'show-editor', label: 'Show Editor', side: 'left' },
  { id: 'manual-testing', label: 'Manual Testing', side: 'left' },
  { id: 'demo', label: 'Demo Device', side: 'left' },
  { id: 'wifi-settings', label: 'WiFi Settings', side: 'left' },
  { id: 'download-media', label: 'Cloud Resources', side: 'left' },
  { id: 'storage', label: 'Storage', side: 'left' },
  { id: 'lora-mesh', label: 'LoRa Mesh', side: 'left' },
  { id: 'qorvi-mesh', label: 'Qorvi Mesh', side: 'left' },
  { id: 'diagnostics', label: 'Diagnostics', side: 'right' },
  { id: 'about', label: 'About', side: 'right' },
];

// Build switches of this build; the test build offers every tab.
export const VISIBLE_WORKSPACE_TABS: ReadonlySet<WorkspaceTabId> = new Set<WorkspaceTabId>(
  TEST_SWITCHES
    ? WORKSPACE_TABS.map((t) => t.id)
    : ['show-editor', 'manual-testing', 'demo', 'wifi-settings', 'storage', 'about'],
);
export const SIDEBAR_EXTRAS = false;
export const TRIGGER_OPTIONS_EXTRA = false;

export const DEFAULT_TAB: WorkspaceTabId = 'show-editor';

/** The tabs the bar offers with `deviceId` open: the `demo` tab only for the demo device. */
export function offeredTabs(deviceId: string | null): WorkspaceTab[] {
  return WORKSPACE_TABS.filter(
    (t) => VISIBLE_WORKSPACE_TABS.has(t.id) && (t.id !== 'demo' || deviceId === DEMO_DEVICE_ID),
  );
}

/** The tab the workspace shows: a stored `demo` tab shows the Show Editor for any other device. */
export function shownTab(tab: WorkspaceTabId, deviceId: string | null): WorkspaceTabId {
  return tab === 'demo' && deviceId !== DEMO_DEVICE_ID ? DEFAULT_TAB : tab;
}

export type TabMemory = Readonly<Record<string, WorkspaceTabId>>;

/** The memory after choosing `tab` with `deviceId` open (unchanged without a device). */
export function rememberTab(memory: TabMemory, deviceId: string | null, tab: WorkspaceTabId): TabMemory {
  return deviceId ? { ...memory, [deviceId]: tab } : memory;
}

/** The tab when `deviceId` becomes the open device: the one remembered for it, or the Show Editor. */
export function tabForDevice(memory: TabMemory, deviceId: string): WorkspaceTabId {
  return Object.hasOwn(memory, deviceId) ? (memory[deviceId] as WorkspaceTabId) : DEFAULT_TAB;
}
