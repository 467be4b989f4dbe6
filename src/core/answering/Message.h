#pragma once

#include "core/util/Json.h"

#include <QString>

#include <vector>

namespace lectaro::answering {

// One message of a conversation sent to the language model.
struct Message {
    QString role;    // "system", "user" or "assistant"
    QString content; // the text

    bool operator==(const Message&) const = default;
};

using Conversation = std::vector<Message>;

// The conversation as a JSON array of {"role": ..., "content": ...} objects, in order.
util::Json messagesToJson(const Conversation& messages);
// The messages of a JSON array written by messagesToJson; anything else reads as no messages,
// and elements that are not objects are skipped.
Conversation messagesFromJson(const util::Json& value);

} // namespace lectaro::answering
