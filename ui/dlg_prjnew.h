// The new-project dialog: name, listening port and parent folder. It ends with OK only
// once it has made the project folder and the empty project file.
#pragma once

#include <QDialog>
#include <string>

class QLineEdit;
class QPushButton;

// The folder the dialog proposes: the desktop, or the home folder when there is no desktop.
QString DefaultParentFolder();

class CDlgPrjMew : public QDialog {
    Q_OBJECT
public:
    explicit CDlgPrjMew(QWidget* parent = nullptr);

    QLineEdit* m_editName;  // 1006
    QLineEdit* m_editPort;  // 1056
    QLineEdit* m_editPath;  // 1007
    QPushButton* m_btnBrowse;  // 1008
    QPushButton* m_btnOk;      // 1
    QPushButton* m_btnCancel;  // 2

    // Out, valid after OK.
    std::string m_strName;
    std::string m_strPath;    // the project file
    std::string m_strFolder;  // ends in the path separator
    std::string m_strFile;
    int m_iPort = 0;

public slots:
    void OnBnClickedOk();
    void OnBrowse();

private:
    // Reads the port edit into m_iPort; a text that is not an integer is reported once
    // and leaves m_iPort as it was.
    bool ReadPort();
    void WritePort();
};
