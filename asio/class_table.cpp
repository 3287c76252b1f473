// The module's one class: the driver object under its class id.
#include "asio_direct_sound.h"

namespace ruvo::asio {

const ClassTableEntry kClassTable[] = {
    {RUVO_WSTR("Asio 2.0"), &CLSID_RuvoKelMAsio, &AsioDirectSound::Create, nullptr},
};
const int kClassCount = sizeof kClassTable / sizeof kClassTable[0];

}  // namespace ruvo::asio
