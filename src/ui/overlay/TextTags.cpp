#include "ui/overlay/TextTags.h"

#include "ui/theme/Palette.h"

#include <QTextBlock>
#include <QTextCursor>

namespace lectaro::ui {

void TagTable::configure(const QString& tag, const std::optional<QString>& color) {
    auto it = m_index.find(tag);
    if (it == m_index.end()) {
        m_index.insert(tag, Tag{color, false, m_next++});
        return;
    }
    it->color = color;
}

std::optional<QString> TagTable::color(const QString& tag) const {
    const auto it = m_index.constFind(tag);
    return it == m_index.constEnd() ? std::nullopt : it->color;
}

void TagTable::setHidden(const QString& tag, bool hidden) {
    auto it = m_index.find(tag);
    if (it != m_index.end())
        it->hidden = hidden;
}

bool TagTable::isHidden(const QString& tag) const {
    const auto it = m_index.constFind(tag);
    return it != m_index.constEnd() && it->hidden;
}

void TagTable::removeWithPrefix(const QString& prefix) {
    for (auto it = m_index.begin(); it != m_index.end();) {
        if (it.key().startsWith(prefix))
            it = m_index.erase(it);
        else
            ++it;
    }
}

QTextCharFormat TagTable::format(const QStringList& tags) const {
    QTextCharFormat format;
    if (!tags.isEmpty())
        format.setProperty(kTagsProperty, tags);
    int best = -1;
    for (const QString& name : tags) {
        const auto it = m_index.constFind(name);
        if (it != m_index.constEnd() && it->color && it->order > best) {
            best = it->order;
            format.setForeground(qcolor(*it->color));
        }
    }
    return format;
}

QStringList tagsAt(const QTextDocument* document, int position) {
    if (!document || position < 0 || position >= document->characterCount())
        return {};
    const QTextBlock block = document->findBlock(position);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (position >= fragment.position() && position < fragment.position() + fragment.length())
            return fragment.charFormat().property(TagTable::kTagsProperty).toStringList();
    }
    return {};
}

QList<std::pair<int, int>> tagRanges(const QTextDocument* document, const QString& tag) {
    QList<std::pair<int, int>> ranges;
    if (!document)
        return ranges;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().property(TagTable::kTagsProperty).toStringList().contains(tag))
                continue;
            const int start = fragment.position();
            const int end = start + fragment.length();
            // Runs separated only by a line break are one run: line breaks are not tagged.
            if (!ranges.isEmpty() && ranges.last().second >= start - 1) {
                ranges.last().second = end;
                continue;
            }
            ranges.append({start, end});
        }
    }
    return ranges;
}

std::optional<std::pair<int, int>> tagRange(const QTextDocument* document, const QString& tag) {
    const auto ranges = tagRanges(document, tag);
    if (ranges.isEmpty())
        return std::nullopt;
    return ranges.first();
}

void refreshTagColors(QTextDocument* document, const TagTable& table, const QString& tag) {
    if (!document)
        return;
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QStringList tags = fragment.charFormat().property(TagTable::kTagsProperty).toStringList();
            if (!tags.contains(tag))
                continue;
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(table.format(tags));
        }
    }
    cursor.endEditBlock();
}

void setRangeVisible(QTextDocument* document, int start, int end, bool visible) {
    if (!document || end <= start)
        return;
    QTextBlock block = document->findBlock(start);
    const QTextBlock last = document->findBlock(end - 1);
    int from = block.position();
    int to = from;
    while (block.isValid()) {
        block.setVisible(visible);
        to = block.position() + block.length();
        if (block == last)
            break;
        block = block.next();
    }
    document->markContentsDirty(from, to - from);
}

} // namespace lectaro::ui
