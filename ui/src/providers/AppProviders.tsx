// The six shared contexts, outermost first.

import type { ReactNode } from 'react';

import { CloudDevicesProvider } from './CloudDevicesProvider';
import { CloudSessionProvider } from './CloudSessionProvider';
import { CloudAudioProvider } from './CloudAudioProvider';
import { CloudFilesProvider } from './CloudFilesProvider';
import { AmbientBrowserProvider } from './empty-providers';
import { ShowEditorProvider } from './ShowEditorProvider';

export function AppProviders({ children }: { children: ReactNode }) {
  return (
    <CloudSessionProvider>
      <CloudFilesProvider>
        <CloudDevicesProvider>
          <AmbientBrowserProvider>
            <ShowEditorProvider>
              <CloudAudioProvider>{children}</CloudAudioProvider>
            </ShowEditorProvider>
          </AmbientBrowserProvider>
        </CloudDevicesProvider>
      </CloudFilesProvider>
    </CloudSessionProvider>
  );
}
