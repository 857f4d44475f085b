// The sensor dialog, used to add and to edit sensors of all three kinds: ID, data folder,
// DTU ID, password and device address.
#pragma once

#include <QDialog>
#include <string>

class QLineEdit;
class QPushButton;

class DlgSensor : public QDialog {
    Q_OBJECT
public:
    explicit DlgSensor(QWidget* parent = nullptr);

    // Initialises the controls from the members below and runs the dialog through the
    // dialog seam; returns QDialog::Accepted on OK.
    int DoModal();

    QLineEdit* m_editId;        // 1067
    QLineEdit* m_editDataDir;   // 1069
    QLineEdit* m_editDtuId;     // 1070
    QLineEdit* m_editPassword;  // 1068
    QLineEdit* m_editAddress;   // 1056
    QPushButton* m_btnOk;       // 1
    QPushButton* m_btnCancel;   // 2

    // In when editing; out after OK.
    std::string m_strId;
    std::string m_strDataDir;
    std::string m_strDtuId;
    std::string m_strPassword;
    // In, set by the caller before DoModal.
    bool m_bEdit = false;
    int m_iType = 0;  // 0 temperature-humidity, 1 soil moisture, 2 rain gauge
    std::string m_strProjectFolder;  // ends in the path separator (or is empty)
    // In and out: device address, 1 to 128.
    int m_iAddress = 1;

public slots:
    void OnBnClickedOk();
    void OnChangeId();

private:
    void OnInitDialog();
    // Reads the address edit; reports a text that is no integer from 1 to 128 and
    // leaves m_iAddress as it was.
    bool ReadAddress(int& address);
};
