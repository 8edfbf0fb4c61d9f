// The latest status report of each device and the user's dismissal of its
// faults, kept for the page's life only: a report is only as good as the
// device's next one.

import { useMemo } from 'react';
import { create, type StoreApi, type UseBoundStore } from 'zustand';

import { readFaultReport, type FaultAck, type FaultReport, type OutputFault, type ShowStatus } from './report';
import { faultAlertVisible, faultSummary, faultsOfOutput, totalTrips, type FaultSummary } from './summary';

export interface OutputFaultState {
  reportByDevice: Record<string, FaultReport>;
  ackByDevice: Record<string, FaultAck>;
  /** Files a report (an object or its JSON text); an unusable or unsupported one is dropped. */
  ingest(deviceId: string, value: unknown): void;
  acknowledge(deviceId: string): void;
  unacknowledge(deviceId: string): void;
  clear(deviceId: string): void;
}

export type OutputFaultStore = UseBoundStore<StoreApi<OutputFaultState>>;

const without = <T>(map: Record<string, T>, key: string): Record<string, T> => {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
};

export function createOutputFaultStore(): OutputFaultStore {
  return create<OutputFaultState>((set, get) => ({
    reportByDevice: {},
    ackByDevice: {},
    ingest(deviceId, value) {
      const read = readFaultReport(value);
      if (read.kind !== 'report') return;
      set((s) => ({ reportByDevice: { ...s.reportByDevice, [deviceId]: read.report } }));
    },
    acknowledge(deviceId) {
      const report = get().reportByDevice[deviceId];
      if (!report) return;
      set((s) => ({ ackByDevice: { ...s.ackByDevice, [deviceId]: { boot: report.boot, total: totalTrips(report) } } }));
    },
    unacknowledge(deviceId) {
      set((s) => ({ ackByDevice: without(s.ackByDevice, deviceId) }));
    },
    clear(deviceId) {
      set((s) => ({ reportByDevice: without(s.reportByDevice, deviceId) }));
    },
  }));
}

export const useOutputFaultStore = createOutputFaultStore();

const useReport = (deviceId: string | null | undefined) =>
  useOutputFaultStore((s) => (deviceId ? s.reportByDevice[deviceId] : undefined));

export function useFaultReport(deviceId: string | null | undefined): FaultReport | undefined {
  return useReport(deviceId);
}

export function useFaultSummary(deviceId: string | null | undefined): FaultSummary {
  const report = useReport(deviceId);
  return useMemo(() => faultSummary(report), [report]);
}

export function useOutputFaults(deviceId: string | null | undefined, outputId: string): OutputFault[] {
  const report = useReport(deviceId);
  return useMemo(() => faultsOfOutput(report, outputId), [report, outputId]);
}

export function useShowStatus(deviceId: string | null | undefined): ShowStatus | null {
  return useReport(deviceId)?.show ?? null;
}

export function useFaultAlertVisible(deviceId: string | null | undefined): boolean {
  const report = useReport(deviceId);
  const ack = useOutputFaultStore((s) => (deviceId ? s.ackByDevice[deviceId] : undefined));
  return faultAlertVisible(report, ack);
}
