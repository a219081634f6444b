// The tool's command line: the file ids given as its one argument, and the
// usage text. Kept apart from the run itself, which only takes the parsed ids.
#include "tool/cli.h"

#include <stdexcept>
#include <string>

#include "common/json_values.h"
#include "common/platform.h"
#include "tool/instrumental_draft.h"
#include "tool/messages.h"

namespace gadri::tool {

Json file_ids_from_argument(std::string_view argument) {
    Json files;
    try {
        files = parse_json(argument);
    } catch (const JsonTooDeep& e) {
        throw std::runtime_error(messages::argument_invalid(e.what()));
    } catch (const std::exception& e) {
        throw std::runtime_error(messages::argument_not_json(e.what()));
    }
    if (!files.is_object()) throw std::runtime_error(messages::kArgumentNotObject);
    if (auto it = files.find("skip_lyrics"); it != files.end()) {
        bool skip = !is_empty_value(&*it);
        files.erase(it);
        if (skip) files.erase("lyrics");
    }
    return files;
}

std::string usage(const Settings& s) {
    std::string text = messages::kUsageHead;
    if (s.release) {
        text += messages::kUsageMaterialsHead;
        for (const auto& m : builtin_materials(*s.release))
            text += messages::usage_material(m.role, platform::utf8_of(m.path));
    } else {
        text += messages::usage_without_release(platform::utf8_of(example_settings_path()));
    }
    text += messages::usage_tail(std::string(TRACE_DIR), platform::utf8_of(settings_path()));
    return text;
}

}  // namespace gadri::tool
