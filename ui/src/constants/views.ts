// The names of the shell's views and of the device workspace's tabs. The
// rules that choose among them live with the shell; the names sit here so that
// hooks and modules below the screens can speak of a view.

export type ViewId =
  | 'devices'
  | 'timeline'
  | 'documentation'
  | 'cloud-account'
  | 'cloud-audio'
  | 'cloud-devices'
  | 'protocol'
  | 'overview'
  | 'debug';

export type WorkspaceTabId =
  | 'show-editor'
  | 'manual-testing'
  | 'demo'
  | 'wifi-settings'
  | 'download-media'
  | 'storage'
  | 'lora-mesh'
  | 'qorvi-mesh'
  | 'diagnostics'
  | 'about';
