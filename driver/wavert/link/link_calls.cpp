// The records of the commands this driver sends, built fresh for every call (unnamed bytes zero).
// The USB driver's answer status is not used: what a command changes is read back where it matters.
#include "link/wave_link.h"

// Every command goes to the link's function with its context, and the function's returned status
// is discarded.
static VOID Send(const WaveLink* link, ULONG command, LinkRequest* request) {
  link->call(link->context, command, request);
}

// The request starts value-initialised, so a field the USB driver does not fill reads 0; the rate
// is whatever it wrote into the state record.
ULONG QenLinkCurrentRate(const WaveLink* link) {
  LinkRequest request{};
  Send(link, LINK_GET_STATE, &request);
  return request.state.rate;
}

ULONG QenLinkPeriodFrames(const WaveLink* link) {
  LinkRequest request{};
  Send(link, LINK_GET_PERIOD, &request);
  return request.single.value;
}

// Builds the endpoint record shared by the start, stop and ring commands from the direction,
// endpoint index, pin and channel count.
static LinkRequest EndpointRecord(const LinkEndpoint* endpoint) {
  LinkRequest request{};
  request.endpoint.direction = endpoint->direction;
  request.endpoint.endpoint = endpoint->endpointIndex;
  request.endpoint.pin = endpoint->pin;
  request.endpoint.count = endpoint->channels;
  return request;
}

VOID QenLinkStartChannels(const WaveLink* link, const LinkEndpoint* endpoint) {
  PAGED_CODE();
  LinkRequest request = EndpointRecord(endpoint);
  Send(link, LINK_START_CHANNELS, &request);
}

VOID QenLinkStopChannels(const WaveLink* link, const LinkEndpoint* endpoint) {
  PAGED_CODE();
  LinkRequest request = EndpointRecord(endpoint);
  Send(link, LINK_STOP_CHANNELS, &request);
}

// A null ring also sends ringChannels as 0, so a withdrawal carries no channel count.
VOID QenLinkSetRing(const WaveLink* link, const LinkEndpoint* endpoint, LinkRing* ring) {
  PAGED_CODE();
  LinkRequest request = EndpointRecord(endpoint);
  request.endpoint.ring = reinterpret_cast<ULONG_PTR>(ring);
  request.endpoint.ringChannels = ring != nullptr ? endpoint->channels : 0;
  Send(link, LINK_SET_RING, &request);
}

// With a null callback the period and context go out as 0 as well. For example, periodFrames 480
// with a null callback is sent as 0, so a withdrawal is all zeros apart from direction and
// endpoint.
VOID QenLinkSetNotify(const WaveLink* link, const LinkEndpoint* endpoint, ULONG periodFrames,
                      LinkPeriodCallback* callback, PVOID context) {
  PAGED_CODE();
  LinkRequest request{};
  request.notify.direction = endpoint->direction;
  request.notify.periodFrames = callback != nullptr ? periodFrames : 0;
  request.notify.endpoint = endpoint->endpointIndex;
  request.notify.callback = reinterpret_cast<ULONG_PTR>(callback);
  request.notify.callbackContext = callback != nullptr ? reinterpret_cast<ULONG_PTR>(context) : 0;
  Send(link, LINK_SET_NOTIFY, &request);
}
