// Answers the window's message boxes and dialogs in tests, and records what was asked.
#pragma once

#include <functional>
#include <vector>

#include "ui/dialog_seam.h"

namespace uitest {

// Records every request and answers it with the test's function (the default reply when
// none is set).
struct SeamRecorder {
    struct Seen {
        seam::Kind kind;
        QString text;
        QString caption;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
    };
    std::vector<Seen> seen;
    std::function<seam::Reply(const seam::Request&)> answer;

    SeamRecorder() {
        seam::SetHook([this](const seam::Request& r) {
            seen.push_back({r.kind, r.text, r.caption, r.buttons, r.icon});
            return answer ? answer(r) : seam::Reply{};
        });
    }
    ~SeamRecorder() { seam::SetHook(nullptr); }
    SeamRecorder(const SeamRecorder&) = delete;
    SeamRecorder& operator=(const SeamRecorder&) = delete;

    std::vector<QString> Messages() const {
        std::vector<QString> out;
        for (const Seen& s : seen)
            if (s.kind == seam::Kind::Message) out.push_back(s.text);
        return out;
    }
    int Dialogs() const {
        int n = 0;
        for (const Seen& s : seen) n += s.kind == seam::Kind::Modal;
        return n;
    }
};

inline seam::Reply Button(QMessageBox::StandardButton b) {
    seam::Reply r;
    r.button = b;
    return r;
}

}  // namespace uitest
