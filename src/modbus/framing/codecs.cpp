// How to add a framing: write its codec beside these (a framing::Codec constant: its name,
// how a request is framed, how a reply frame ends and whether it answers the request), then
// add it to the table below. The API's `framing` members, the serial connect and every
// transport find it here by its name; nothing else lists the framings.

#include "modbus/framing/codecs.hpp"

#include "modbus/framing/ascii.hpp"
#include "modbus/framing/mbap.hpp"
#include "modbus/framing/rtu.hpp"

namespace korvane::framing {

const std::vector<const Codec*>& codecs() {
    static const std::vector<const Codec*> all{&mbap::CODEC, &rtu::CODEC, &ascii::CODEC};
    return all;
}

const Codec* find_codec(std::string_view name) {
    for (const Codec* codec : codecs())
        if (codec->name == name) return codec;
    return nullptr;
}

std::vector<std::string> codec_names(bool serial_lines_only) {
    std::vector<std::string> names;
    for (const Codec* codec : codecs())
        if (!serial_lines_only || codec->on_serial_lines) names.emplace_back(codec->name);
    return names;
}

}  // namespace korvane::framing
