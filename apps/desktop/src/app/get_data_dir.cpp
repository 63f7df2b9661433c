// `get_data_dir`: the data directory in use, as text.
#include "app/commands.hpp"
#include "platform/paths.hpp"

CV_COMMAND(get_data_dir) { return cv::paths::to_display_text(ctx.state.data_dir); }
