#include "app/shell/application/process_environment.h"

#include "app/viewers/panorama/pano_media_player.h"
#include "app/web-sheet/web_engine_switches.h"
#include "platform/compute/device.h"

namespace nimbrel::shell {

void settleProcessEnvironment() {
  websheet::prepareWebEngineSwitches();
  viewers::preferFfmpegMediaBackend();
  // Last: the driver's own threads start here.
  static_cast<void>(compute::chooseDevice());
}

}  // namespace nimbrel::shell
