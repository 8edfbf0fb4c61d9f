// The account's stored files; the personal audio list is read whenever a
// session begins.

import { useEffect, useState, type ReactNode } from 'react';

import { bridge } from '../bridge';
import { useControllerValue } from '../hooks/useControllerValue';
import { requiredContext } from '../hooks/context';
import {
  createCloudFilesController,
  type CloudFilesOperations,
  type CloudFilesState,
} from '../interface-cloud/files-controller';
import { useCloudSession } from './CloudSessionProvider';

export type CloudFilesValue = CloudFilesState & CloudFilesOperations;

const cloudFiles = requiredContext<CloudFilesValue>('useCloudFiles must be used within CloudFilesProvider');
export const useCloudFiles = cloudFiles.use;

export function CloudFilesProvider({ children }: { children: ReactNode }) {
  const { session } = useCloudSession();
  const [controller] = useState(() => createCloudFilesController({ bridge }));
  useEffect(() => controller.sessionChanged(session), [controller, session]);
  const value: CloudFilesValue = useControllerValue(controller, ['sessionChanged']);
  return <cloudFiles.Context.Provider value={value}>{children}</cloudFiles.Context.Provider>;
}
