/*
 * Converts a conversation to an array of role and content objects and back, keeping the order of
 * the messages.
 */
#include "core/answering/Message.h"

namespace lectaro::answering {

util::Json messagesToJson(const Conversation& messages) {
    util::JsonArray array;
    array.reserve(messages.size());
    for (const Message& message : messages)
        array.emplace_back(
            util::JsonObject{{QStringLiteral("role"), message.role}, {QStringLiteral("content"), message.content}});
    return util::Json(std::move(array));
}

Conversation messagesFromJson(const util::Json& value) {
    Conversation messages;
    if (!value.isArray())
        return messages;
    for (const util::Json& element : value.array()) {
        if (!element.isObject())
            continue;
        // The role is taken as it stands, not checked against the known ones, so callers must not
        // assume a valid one.
        messages.push_back({element[u"role"].toString(), element[u"content"].toString()});
    }
    return messages;
}

} // namespace lectaro::answering
