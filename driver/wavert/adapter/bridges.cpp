// The physical connections between an endpoint's topology and wave filters, registered in the
// direction the audio flows, and their unregistering when an installation fails.
#include "adapter/audio_adapter.h"

static NTSTATUS RegisterConnection(PDEVICE_OBJECT device, PUNKNOWN topology, PUNKNOWN wave,
                                   const PhysicalConnection* connection) {
  // Direction 0 registers topology pin to wave pin; any other value registers wave pin to topology
  // pin. For example, render's {0, 1, 1} registers wave pin 1 feeding topology pin 0.
  if (connection->direction == 0) {
    return PcRegisterPhysicalConnection(device, topology, connection->topologyPin, wave, connection->wavePin);
  }
  return PcRegisterPhysicalConnection(device, wave, connection->wavePin, topology, connection->topologyPin);
}

STDMETHODIMP_(NTSTATUS)
AudioAdapter::ConnectBridges(PUNKNOWN TopologyPort, PUNKNOWN WavePort, const PhysicalConnection* Connections,
                             ULONG Count) {
  PAGED_CODE();
  for (ULONG k = 0; k < Count; ++k) {
    const NTSTATUS status = RegisterConnection(functionalDevice, TopologyPort, WavePort, &Connections[k]);
    // On the first failure, every one of the Count pairs is unregistered, not only the earlier
    // ones. The registration error is returned, not the result of the unregistering.
    if (!NT_SUCCESS(status)) {
      DisconnectBridges(TopologyPort, WavePort, Connections, Count);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
AudioAdapter::DisconnectBridges(PUNKNOWN TopologyPort, PUNKNOWN WavePort, const PhysicalConnection* Connections,
                                ULONG Count) {
  PAGED_CODE();
  PUNREGISTERPHYSICALCONNECTION unregister = nullptr;
  // If the topology port lacks IUnregisterPhysicalConnection, that error is returned and nothing
  // is unregistered. Otherwise each unregister result is ignored and STATUS_SUCCESS is returned.
  NTSTATUS status =
      TopologyPort->QueryInterface(IID_IUnregisterPhysicalConnection, reinterpret_cast<PVOID*>(&unregister));
  if (!NT_SUCCESS(status)) {
    return status;
  }
  for (ULONG k = 0; k < Count; ++k) {
    const PhysicalConnection& c = Connections[k];
    // Pairs never registered answer STATUS_NOT_FOUND; the others go.
    if (c.direction == 0) {
      unregister->UnregisterPhysicalConnection(functionalDevice, TopologyPort, c.topologyPin, WavePort, c.wavePin);
    } else {
      unregister->UnregisterPhysicalConnection(functionalDevice, WavePort, c.wavePin, TopologyPort, c.topologyPin);
    }
  }
  unregister->Release();
  return STATUS_SUCCESS;
}
