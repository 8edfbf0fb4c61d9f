// The Remote Commands tab of the Cloud Resources panel: commands sent to the
// registered device through the cloud's command queue, output switching and
// the live control card.

export interface RemoteCommandsTabProps {
  cloudDeviceId: string | null; // the registered device's cloud device_id
  accessToken: string | null;
  idToken: string | null;
  thingName: string | null; // from the last IoT status of the timeline device
  controllerPayload: unknown; // the device's controller description (activeControllerPayload)
  controlDeviceId: string | null; // the timeline device's id when it can take commands now
  onSendCommand: (deviceId: string, text: string) => Promise<void>; // sendDeviceText + store the snapshot
}

export function RemoteCommandsTab(_props: RemoteCommandsTabProps) {
  return <div className="cloud-remote" />;
}
