// Manual Testing's Motor sub-tab: the Bluetooth panel on the Bluetooth
// route, live control over any other.

import { useDeviceOperations } from '../../hooks/useDeviceOperations';
import { useRouteStore } from '../../stores';
import { routeOf } from '../../stores/routes';
import { BluetoothMotorPanel } from './BluetoothMotorPanel';
import { NetworkMotorPanel } from './NetworkMotorPanel';

export function MotorControllerTab({
  timelineDeviceId,
  canControl,
}: {
  timelineDeviceId: string | null;
  canControl: boolean;
}) {
  const ops = useDeviceOperations();
  const route = useRouteStore((s) => routeOf(s.routeByDevice, timelineDeviceId));
  if (route === 'ble')
    return (
      <BluetoothMotorPanel key={timelineDeviceId ?? ''} timelineDeviceId={timelineDeviceId} canControl={canControl} />
    );
  return <NetworkMotorPanel key={timelineDeviceId ?? ''} dispatch={{ ...ops, route }} canControl={canControl} />;
}
