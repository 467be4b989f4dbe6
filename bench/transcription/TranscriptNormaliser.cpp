#include "TranscriptNormaliser.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace lectaro::bench {

namespace {

// How a number word combines with the words before it. Hundred multiplies ("three hundred"),
// Hundreds is a value of its own ("триста", "doscientos"), Scale multiplies all before it.
enum class Kind { Zero, Unit, Teen, Tens, Hundred, Hundreds, Scale };
enum class Mark { None, Ordinal, Plural };

struct NumberWord {
    Kind kind;
    qint64 value;
    Mark mark = Mark::None;
};

struct Language {
    QHash<QString, NumberWord> words;
    QStringList connectors;   // "and" in "one hundred and five", "y" in "treinta y cinco"
    bool english = false;     // "a hundred", "point five", "nineteen ninety" = 1990
    bool vigesimal = false;   // French: "quatre vingt" = 80, "soixante dix" = 70
    bool spaceGroups = false; // "300 000" is one number, "3,5" a decimal
};

void add(Language& l, const QStringList& names, Kind kind, qint64 first, qint64 step, Mark mark = Mark::None) {
    qint64 v = first;
    for (const QString& n : names) {
        for (const QString& form : n.split(QLatin1Char('/')))
            l.words.insert(form, {kind, v, mark});
        v += step;
    }
}

QStringList list(const char* words) {
    return QString::fromUtf8(words).split(QLatin1Char(' '));
}

Language english() {
    Language l;
    l.english = true;
    l.connectors = {QStringLiteral("and")};
    add(l, {QStringLiteral("zero")}, Kind::Zero, 0, 0);
    add(l, list("one two three four five six seven eight nine"), Kind::Unit, 1, 1);
    add(l, list("ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen"), Kind::Teen, 10, 1);
    add(l, list("twenty thirty forty fifty sixty seventy eighty ninety"), Kind::Tens, 20, 10);
    add(l, {QStringLiteral("hundred")}, Kind::Hundred, 100, 0);
    add(l, list("thousand million billion"), Kind::Scale, 1000, 0);
    l.words[QStringLiteral("million")].value = 1000000;
    l.words[QStringLiteral("billion")].value = 1000000000;
    add(l, list("first second third fourth fifth sixth seventh eighth ninth"), Kind::Unit, 1, 1, Mark::Ordinal);
    add(l, list("tenth eleventh twelfth thirteenth fourteenth fifteenth sixteenth seventeenth eighteenth nineteenth"),
        Kind::Teen, 10, 1, Mark::Ordinal);
    add(l, list("twentieth thirtieth fortieth fiftieth sixtieth seventieth eightieth ninetieth"), Kind::Tens, 20, 10,
        Mark::Ordinal);
    add(l, {QStringLiteral("hundredth")}, Kind::Hundred, 100, 0, Mark::Ordinal);
    add(l, {QStringLiteral("thousandth")}, Kind::Scale, 1000, 0, Mark::Ordinal);
    add(l, {QStringLiteral("millionth")}, Kind::Scale, 1000000, 0, Mark::Ordinal);
    add(l, list("twenties thirties forties fifties sixties seventies eighties nineties"), Kind::Tens, 20, 10,
        Mark::Plural);
    return l;
}

// Russian, Ukrainian and Polish share one shape: units, teens, tens, hundreds as words of their own.
Language slavic(const char* zero, const char* units, const char* teens, const char* tens, const char* hundreds,
                const char* thousand, const char* million) {
    Language l;
    l.spaceGroups = true;
    add(l, list(zero), Kind::Zero, 0, 0);
    add(l, list(units), Kind::Unit, 1, 1);
    add(l, list(teens), Kind::Teen, 10, 1);
    add(l, list(tens), Kind::Tens, 20, 10);
    add(l, list(hundreds), Kind::Hundreds, 100, 100);
    add(l, list(thousand), Kind::Scale, 1000, 0);
    add(l, list(million), Kind::Scale, 1000000, 0);
    return l;
}

Language german() {
    Language l;
    l.spaceGroups = true;
    l.connectors = {QStringLiteral("und")};
    add(l, {QStringLiteral("null")}, Kind::Zero, 0, 0);
    add(l, list("eins zwei drei vier fünf sechs sieben acht neun"), Kind::Unit, 1, 1);
    add(l, list("zehn elf zwölf dreizehn vierzehn fünfzehn sechzehn siebzehn achtzehn neunzehn"), Kind::Teen, 10, 1);
    add(l, list("zwanzig dreißig vierzig fünfzig sechzig siebzig achtzig neunzig"), Kind::Tens, 20, 10);
    add(l, {QStringLiteral("hundert")}, Kind::Hundred, 100, 0);
    add(l, {QStringLiteral("tausend")}, Kind::Scale, 1000, 0);
    // One word for "one and twenty" up to "nine and ninety", as German writes them.
    const QStringList units = list("ein zwei drei vier fünf sechs sieben acht neun");
    const QStringList tens = list("zwanzig dreißig vierzig fünfzig sechzig siebzig achtzig neunzig");
    for (int u = 0; u < units.size(); ++u)
        for (int t = 0; t < tens.size(); ++t)
            l.words.insert(units[u] + QStringLiteral("und") + tens[t], {Kind::Teen, 20 + 10 * t + u + 1});
    return l;
}

Language french() {
    Language l;
    l.spaceGroups = true;
    l.vigesimal = true;
    l.connectors = {QStringLiteral("et")};
    add(l, {QStringLiteral("zéro")}, Kind::Zero, 0, 0);
    add(l, list("un/une deux trois quatre cinq six sept huit neuf"), Kind::Unit, 1, 1);
    add(l, list("dix onze douze treize quatorze quinze seize"), Kind::Teen, 10, 1);
    add(l, list("vingt/vingts trente quarante cinquante soixante"), Kind::Tens, 20, 10);
    add(l, {QStringLiteral("cent/cents")}, Kind::Hundred, 100, 0);
    add(l, {QStringLiteral("mille")}, Kind::Scale, 1000, 0);
    add(l, {QStringLiteral("million/millions")}, Kind::Scale, 1000000, 0);
    return l;
}

Language spanish() {
    Language l;
    l.spaceGroups = true;
    l.connectors = {QStringLiteral("y")};
    add(l, {QStringLiteral("cero")}, Kind::Zero, 0, 0);
    add(l, list("uno/una/un dos tres cuatro cinco seis siete ocho nueve"), Kind::Unit, 1, 1);
    add(l, list("diez once doce trece catorce quince dieciséis diecisiete dieciocho diecinueve"), Kind::Teen, 10, 1);
    add(l,
        list("veinte veintiuno veintidós veintitrés veinticuatro veinticinco veintiséis veintisiete veintiocho "
             "veintinueve"),
        Kind::Teen, 20, 1);
    add(l, list("treinta cuarenta cincuenta sesenta setenta ochenta noventa"), Kind::Tens, 30, 10);
    add(l,
        list("cien/ciento doscientos/doscientas trescientos/trescientas cuatrocientos/cuatrocientas "
             "quinientos/quinientas seiscientos/seiscientas setecientos/setecientas ochocientos/ochocientas "
             "novecientos/novecientas"),
        Kind::Hundreds, 100, 100);
    add(l, {QStringLiteral("mil")}, Kind::Scale, 1000, 0);
    add(l, {QStringLiteral("millón/millones")}, Kind::Scale, 1000000, 0);
    return l;
}

const Language* languageOf(const QString& code) {
    static const QHash<QString, Language> languages = [] {
        QHash<QString, Language> all;
        all.insert(QStringLiteral("en"), english());
        all.insert(QStringLiteral("ru"),
                   slavic("ноль/нуль", "один/одна/одно два/две три четыре пять шесть семь восемь девять",
                          "десять одиннадцать двенадцать тринадцать четырнадцать пятнадцать шестнадцать "
                          "семнадцать восемнадцать девятнадцать",
                          "двадцать тридцать сорок пятьдесят шестьдесят семьдесят восемьдесят девяносто",
                          "сто двести триста четыреста пятьсот шестьсот семьсот восемьсот девятьсот",
                          "тысяча/тысячи/тысяч", "миллион/миллиона/миллионов"));
        all.insert(QStringLiteral("uk"),
                   slavic("нуль", "один/одна/одне два/дві три чотири п'ять шість сім вісім дев'ять",
                          "десять одинадцять дванадцять тринадцять чотирнадцять п'ятнадцять шістнадцять "
                          "сімнадцять вісімнадцять дев'ятнадцять",
                          "двадцять тридцять сорок п'ятдесят шістдесят сімдесят вісімдесят дев'яносто",
                          "сто двісті триста чотириста п'ятсот шістсот сімсот вісімсот дев'ятсот",
                          "тисяча/тисячі/тисяч", "мільйон/мільйона/мільйонів"));
        all.insert(QStringLiteral("pl"),
                   slavic("zero", "jeden/jedna/jedno dwa/dwie trzy cztery pięć sześć siedem osiem dziewięć",
                          "dziesięć jedenaście dwanaście trzynaście czternaście piętnaście szesnaście "
                          "siedemnaście osiemnaście dziewiętnaście",
                          "dwadzieścia trzydzieści czterdzieści pięćdziesiąt sześćdziesiąt siedemdziesiąt "
                          "osiemdziesiąt dziewięćdziesiąt",
                          "sto dwieście trzysta czterysta pięćset sześćset siedemset osiemset dziewięćset",
                          "tysiąc/tysiące/tysięcy", "milion/miliony/milionów"));
        all.insert(QStringLiteral("de"), german());
        all.insert(QStringLiteral("fr"), french());
        all.insert(QStringLiteral("es"), spanish());
        return all;
    }();
    auto it = languages.constFind(code);
    return it == languages.constEnd() ? nullptr : &*it;
}

// One number being read from its words.
struct Reading {
    qint64 total = 0;     // the groups already multiplied by a scale
    qint64 group = 0;     // the group under a thousand being read
    qint64 lastScale = 0; // a smaller scale may follow, not a larger one
    Kind last = Kind::Zero;
    bool started = false;
    QString decimals;
    Mark mark = Mark::None;

    bool after(std::initializer_list<Kind> kinds) const {
        return std::find(kinds.begin(), kinds.end(), last) != kinds.end();
    }
};

bool fresh(const Reading& r) {
    return !r.started;
}

// Adds W to the number being read, or says that it starts a new one.
bool accept(Reading& r, const NumberWord& w, const Language& l) {
    const bool pairOfYear =
        l.english && r.total == 0 && r.after({Kind::Unit, Kind::Teen, Kind::Tens}) && r.group >= 10 && r.group < 100;
    switch (w.kind) {
    case Kind::Zero:
        if (!fresh(r))
            return false;
        break;
    case Kind::Unit:
        if (fresh(r) || (r.after({Kind::Tens, Kind::Hundred, Kind::Hundreds, Kind::Scale}) && r.group % 10 == 0))
            r.group += w.value;
        else if (l.vigesimal && r.after({Kind::Teen}) && r.group % 10 == 0 && w.value >= 7)
            r.group += w.value; // dix-sept, soixante-dix-huit, quatre-vingt-dix-neuf
        else
            return false;
        break;
    case Kind::Teen:
        if (fresh(r) || r.after({Kind::Hundred, Kind::Hundreds, Kind::Scale}))
            r.group += w.value;
        else if (pairOfYear && w.value < 20)
            r.group = r.group * 100 + w.value;
        else if (l.vigesimal && r.after({Kind::Tens}) && (r.group % 100 == 60 || r.group % 100 == 80) && w.value < 20)
            r.group += w.value;
        else
            return false;
        break;
    case Kind::Tens:
        if (fresh(r) || r.after({Kind::Hundred, Kind::Hundreds, Kind::Scale}))
            r.group += w.value;
        else if (pairOfYear)
            r.group = r.group * 100 + w.value;
        else if (l.vigesimal && r.after({Kind::Unit}) && r.group % 100 == 4 && w.value == 20)
            r.group += 76; // quatre vingts
        else
            return false;
        break;
    case Kind::Hundred:
        if (fresh(r) || r.after({Kind::Scale}))
            r.group += 100;
        else if (r.after({Kind::Unit, Kind::Teen, Kind::Tens}) && r.group > 0 && r.group < 100)
            r.group *= 100;
        else
            return false;
        break;
    case Kind::Hundreds:
        if (!fresh(r) && !r.after({Kind::Scale}))
            return false;
        r.group += w.value;
        break;
    case Kind::Scale:
        if (r.lastScale != 0 && w.value >= r.lastScale)
            return false;
        if (!fresh(r) && r.after({Kind::Zero, Kind::Scale}))
            return false;
        r.total += (fresh(r) ? 1 : r.group) * w.value;
        r.group = 0;
        r.lastScale = w.value;
        break;
    }
    r.last = w.kind;
    r.started = true;
    r.mark = w.mark;
    return true;
}

QString ordinalSuffix(qint64 n) {
    if (n % 100 >= 11 && n % 100 <= 13)
        return QStringLiteral("th");
    switch (n % 10) {
    case 1:
        return QStringLiteral("st");
    case 2:
        return QStringLiteral("nd");
    case 3:
        return QStringLiteral("rd");
    default:
        return QStringLiteral("th");
    }
}

QString written(const Reading& r) {
    const qint64 value = r.total + r.group;
    QString s = QString::number(value);
    if (!r.decimals.isEmpty())
        s += QLatin1Char('.') + r.decimals;
    if (r.mark == Mark::Ordinal)
        s += ordinalSuffix(value);
    else if (r.mark == Mark::Plural)
        s += QLatin1Char('s');
    return s;
}

// Digits as the engines write them: "1st" and "21st" keep their (regular) suffix, "1990s" its s.
QString digitsWord(const QString& w) {
    static const QRegularExpression re(QStringLiteral("^(\\d+)(\\.\\d+)?(st|nd|rd|th|s)?$"));
    const auto m = re.match(w);
    if (!m.hasMatch())
        return w;
    const QString suffix = m.captured(3);
    if (suffix.isEmpty() || suffix == QLatin1String("s"))
        return w;
    return m.captured(1) + m.captured(2) + ordinalSuffix(m.captured(1).right(2).toLongLong());
}

QStringList numbersAsDigits(const QStringList& in, const Language& l) {
    QStringList out;
    qsizetype i = 0;
    auto word = [&](qsizetype k) -> const NumberWord* {
        if (k >= in.size())
            return nullptr;
        auto it = l.words.constFind(in[k]);
        return it == l.words.constEnd() ? nullptr : &*it;
    };
    while (i < in.size()) {
        Reading r;
        qsizetype j = i;
        if (l.english && in[i] == QLatin1String("a") && word(i + 1) &&
            (word(i + 1)->kind == Kind::Hundred || word(i + 1)->kind == Kind::Scale) &&
            word(i + 1)->mark == Mark::None) {
            r.group = 1; // "a hundred", "a thousand"
            r.last = Kind::Unit;
            r.started = true;
            ++j;
        }
        while (j < in.size()) {
            const NumberWord* w = word(j);
            if (!w) {
                const NumberWord* next = word(j + 1);
                const bool joinable =
                    next && next->kind != Kind::Zero &&
                    (next->kind == Kind::Unit || next->kind == Kind::Teen || next->kind == Kind::Tens);
                if (r.started && r.mark == Mark::None && joinable && l.connectors.contains(in[j]) &&
                    (r.after({Kind::Hundred, Kind::Hundreds, Kind::Scale}) ||
                     (r.after({Kind::Tens}) && next->kind == Kind::Unit && !l.english))) {
                    ++j;
                    continue;
                }
                if (l.english && r.started && r.mark == Mark::None && in[j] == QLatin1String("point") && next &&
                    (next->kind == Kind::Unit || next->kind == Kind::Zero) && next->mark == Mark::None) {
                    ++j; // "three point one four": the digits one by one
                    while (word(j) && (word(j)->kind == Kind::Unit || word(j)->kind == Kind::Zero) &&
                           word(j)->mark == Mark::None)
                        r.decimals += QString::number(word(j++)->value);
                }
                break;
            }
            if (!accept(r, *w, l))
                break;
            ++j;
            if (w->mark != Mark::None || w->kind == Kind::Zero || !r.decimals.isEmpty())
                break;
        }
        if (!r.started || j == i) {
            out << digitsWord(in[i]);
            ++i;
            continue;
        }
        out << written(r);
        i = j;
    }
    return out;
}

QString replaced(QString s, const char* pattern, const char* with) {
    s.replace(QRegularExpression(QString::fromUtf8(pattern)), QString::fromUtf8(with));
    return s;
}

// British spellings in their American form, as Whisper's English tends to write them ("favours"
// and "favors", "analysed" and "analyzed" count as the same word), and the common titles written
// out ("mr" and "mister").
QString americanSpelling(const QString& w) {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        auto forms = [&](const QByteArray& british, const QByteArray& american,
                         std::initializer_list<const char*> suffixes) {
            for (const char* s : suffixes)
                t.insert(QString::fromLatin1(british + s), QString::fromLatin1(american + s));
        };
        for (const char* stem : {"armo", "behavio", "colo", "endeavo", "favo", "flavo", "harbo", "hono", "humo", "labo",
                                 "neighbo", "odo", "rumo", "savo", "tumo", "vapo", "vigo"}) {
            const QByteArray british = QByteArray(stem) + "ur", american = QByteArray(stem) + "r";
            forms(british, american,
                  {"", "s", "ed", "ing", "able", "ably", "ite", "ites", "ful", "al", "er", "ers", "less", "hood"});
        }
        // -ise and -isation: "organise", "organised", "organisation" (not "rise", "wise", "exercise")
        for (const char* stem :
             {"organ",     "recogn",  "real",       "minim",   "maxim",    "optim",   "normal",     "stabil",
              "character", "civil",   "industrial", "special", "util",     "emphas",  "summar",     "symbol",
              "hypothes",  "synthes", "polar",      "ion",     "crystall", "memor",   "apolog",     "critic",
              "priorit",   "visual",  "categor",    "capital", "central",  "general", "local",      "neutral",
              "standard",  "modern",  "mobil",      "colon",   "harmon",   "equal",   "final",      "global",
              "rational",  "subsid",  "privat",     "digit",   "vapor",    "magnet",  "steril",     "fertil",
              "author",    "popular", "immun",      "theor",   "western",  "urban",   "commercial", "liberal"}) {
            const QByteArray british = QByteArray(stem) + "is", american = QByteArray(stem) + "iz";
            forms(british, american, {"e", "es", "ed", "ing", "ation", "ations", "er", "ers"});
        }
        for (const char* stem : {"anal", "paral", "catal", "hydrol", "electrol", "dial"}) {
            const QByteArray british = QByteArray(stem) + "ys", american = QByteArray(stem) + "yz";
            forms(british, american, {"e", "ed", "ing", "er", "ers"}); // "analyses" is also the plural
        }
        for (const char* stem : {"cent", "fib", "met", "lit", "theat", "calib", "spect", "somb", "sab"}) {
            const QByteArray british = QByteArray(stem) + "re", american = QByteArray(stem) + "er";
            forms(british, american, {"", "s"});
        }
        forms("centred", "centered", {""});
        for (const char* stem : {"defen", "offen", "licen", "preten"})
            forms(QByteArray(stem) + "ce", QByteArray(stem) + "se", {"", "s"});
        for (const char* stem : {"catalog", "dialog", "analog", "monolog", "prolog", "epilog"})
            forms(QByteArray(stem) + "ue", stem, {"", "s"});
        for (const char* stem : {"model", "travel", "label", "cancel", "fuel", "signal", "level", "channel", "tunnel",
                                 "counsel", "marshal", "total", "equal", "dial"})
            forms(QByteArray(stem) + "l", stem, {"ed", "ing", "er", "ers"});
        forms("programme", "program", {"", "s"});
        forms("grey", "gray", {"", "s", "er", "est", "ish"});
        forms("aluminium", "aluminum", {""});
        forms("sulphur", "sulfur", {"", "ic", "ous"});
        forms("oestrogen", "estrogen", {""});
        forms("haemoglobin", "hemoglobin", {""});
        forms("foetus", "fetus", {"", "es"});
        forms("manoeuvre", "maneuver", {"", "s"});
        forms("mr", "mister", {""});
        forms("mrs", "missus", {""});
        forms("dr", "doctor", {""});
        forms("prof", "professor", {""});
        return t;
    }();
    return table.value(w, w);
}

// Chinese numerals as digits: a run with 十, 百, 千, 万 or 亿 is read as a number ("十八" = 18,
// "一千七百八十九" = 1789), a run of bare digits digit by digit ("一七八九" = 1789).
QString chineseNumerals(const QString& text) {
    static const QString digitChars = QStringLiteral("零〇一二三四五六七八九");
    static const QRegularExpression run(QStringLiteral("[零〇一二三四五六七八九两十百千万亿]+"));
    QString out;
    qsizetype at = 0;
    for (auto it = run.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        out += text.mid(at, m.capturedStart() - at);
        at = m.capturedEnd();
        QString s = m.captured();
        // 万, 千 or 百 before any digit is a word ("万一", "千万"), not a number.
        while (!s.isEmpty() && QStringLiteral("百千万亿").contains(s.front())) {
            out += s.front();
            s.remove(0, 1);
        }
        if (s.isEmpty())
            continue;
        auto digit = [&](QChar c) -> int {
            if (c == QChar(0x4E24)) // 两
                return 2;
            return static_cast<int>(digitChars.indexOf(c) - (digitChars.indexOf(c) > 0 ? 1 : 0));
        };
        const bool hasUnit = s.contains(QRegularExpression(QStringLiteral("[十百千万亿]")));
        if (!hasUnit) {
            for (QChar c : s)
                out += QString::number(digit(c));
            continue;
        }
        qint64 total = 0, section = 0, d = 0;
        bool pendingDigit = false;
        for (QChar c : s) {
            const qsizetype unit = QStringLiteral("十百千").indexOf(c);
            if (unit >= 0) {
                section += (pendingDigit ? d : 1) * (unit == 0 ? 10 : unit == 1 ? 100 : 1000);
                d = 0;
                pendingDigit = false;
            } else if (c == QChar(0x4E07) || c == QChar(0x4EBF)) { // 万, 亿
                total = (total + section + d) * (c == QChar(0x4E07) ? 10000 : 100000000);
                section = d = 0;
                pendingDigit = false;
            } else {
                d = digit(c);
                pendingDigit = true;
            }
        }
        out += QString::number(total + section + d);
    }
    out += text.mid(at);
    return out;
}

} // namespace

bool scoredInCharacters(const QString& language) {
    return language == QLatin1String("zh") || language == QLatin1String("ja");
}

QStringList scoringUnits(const QString& text, const QString& language) {
    QString t = text.toLower();
    // One apostrophe, one dash; ё is written е as often as not.
    t = replaced(t, "[’‘ʼ`´]", "'");
    t.replace(QChar(0x0451), QChar(0x0435));
    if (scoredInCharacters(language)) {
        t = chineseNumerals(t);
        QStringList out;
        for (QChar c : t)
            if (c.isLetterOrNumber())
                out << QString(c);
        return out;
    }
    const Language* l = languageOf(language);
    if (language == QLatin1String("en")) {
        t = replaced(t, "\\$\\s*(\\d[\\d,]*(?:\\.\\d+)?)", " \\1 dollars ");
        t = replaced(t, "£\\s*(\\d[\\d,]*(?:\\.\\d+)?)", " \\1 pounds ");
        t = replaced(t, "€\\s*(\\d[\\d,]*(?:\\.\\d+)?)", " \\1 euros ");
        t = replaced(t, "%", " percent ");
        for (int k = 0; k < 3; ++k) // 1,000,000
            t = replaced(t, "(\\d),(\\d{3})(?!\\d)", "\\1\\2");
    } else if (l && l->spaceGroups) {
        for (int k = 0; k < 3; ++k) // 300 000, also with the narrow spaces of typeset text
            t = replaced(t, "(?<!\\d)(\\d{1,3})[ \\x{00a0}\\x{202f}](\\d{3})(?!\\d)", "\\1\\2");
        t = replaced(t, "(\\d),(\\d)", "\\1.\\2");
    }
    // Letters, digits, inner apostrophes, and decimal points between digits.
    t = replaced(t, "[^\\p{L}\\p{M}\\p{N}'.]", " ");
    t = replaced(t, "(?<!\\d)\\.|\\.(?!\\d)", " ");
    QStringList words;
    for (QString w : t.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        while (w.startsWith(QLatin1Char('\'')))
            w.remove(0, 1);
        while (w.endsWith(QLatin1Char('\'')))
            w.chop(1);
        if (!w.isEmpty())
            words << w;
    }
    if (language == QLatin1String("en"))
        for (QString& w : words)
            w = americanSpelling(w);
    return l ? numbersAsDigits(words, *l) : words;
}

QStringList lettersOnlyUnits(const QString& text) {
    QString t = QLatin1Char(' ') + text.toLower() + QLatin1Char(' ');
    t = replaced(t, "[^a-z']", " ");
    t = replaced(t, " '*", " ");
    t = replaced(t, "'* ", " ");
    return t.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

int editDistance(const QStringList& ref, const QStringList& hyp) {
    std::vector<int> prev(hyp.size() + 1), cur(hyp.size() + 1);
    for (qsizetype j = 0; j <= hyp.size(); ++j)
        prev[j] = static_cast<int>(j);
    for (qsizetype i = 1; i <= ref.size(); ++i) {
        cur[0] = static_cast<int>(i);
        for (qsizetype j = 1; j <= hyp.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return prev[hyp.size()];
}

} // namespace lectaro::bench
