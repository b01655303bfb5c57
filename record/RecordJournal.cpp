/*
 * Writes a line to the log, then submits it with the place of the file that took it, which
 * PlacesNow later lets a caller name.
 */
#include "record/RecordJournal.h"
#include "record/RecordForwarder.h"

bool RecordJournal::Append(const std::string& line, std::string& error)
{
    std::lock_guard lock(m_lock);
    FileIdentity written;
    if (!AppendLine(m_path, line, error, &written))
        return false;
    if (m_forwarder)
        m_forwarder->Submit(line, m_places.Of(written));
    return true;
}

std::vector<std::string> RecordJournal::PlacesNow() const
{
    std::lock_guard lock(m_lock);
    return m_places.NamesNow(m_path);
}
