// The station settings dialog: every setting of a reference or monitoring station, for a
// new station or an existing one. The caller sets the members, runs DoModal and, after OK,
// reads them back; the dialog itself changes nothing in the project.
#pragma once

#include <QDialog>
#include <QRect>
#include <string>
#include <vector>

#include "model/settings.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CDlgStationOption : public QDialog {
    Q_OBJECT
public:
    explicit CDlgStationOption(QWidget* parent = nullptr);

    // Opens the dialog in the mode the members choose and runs it modally (through the
    // dialog seam); QDialog::Accepted after OK.
    int DoModal();

    // The same rule as the project file's splitter: empty inner pieces are kept, an empty
    // last piece is not stored. Returns the number of pieces.
    static int SplitString(const std::string& text, char sep, std::vector<std::string>& out);

    // ---- passed between caller and dialog ----
    bool m_bReference = true;
    bool m_bEdit = false;
    std::string m_strId;
    double m_dSampleInterval = 2.0;
    int m_iComPort = 2;
    int m_iCutoffAngle = 10;
    double m_dXyz[3] = {0.0, 0.0, 0.0};
    bool m_bGps = false;
    bool m_bBds = false;
    bool m_bGalileo = false;
    bool m_bSbas = false;
    bool m_bGlonass = false;
    int m_iReceiverIndex = 1;
    std::string m_strReceiver;
    int m_iFormat = 1;
    std::string m_strFormat;
    int m_iAntennaIndex = 0;
    std::string m_strAntenna;
    std::string m_strPhaseOffset;
    std::string m_strMountpoint = "66002062";
    std::string m_strPassword = kDefaultStationPassword;
    double m_dSaveInterval = 2.0;
    std::string m_strPhone = "13800000000";
    std::string m_strRefNames[10];
    int m_iRefCount = 0;
    int m_iRefIndex = 0;
    // In: the project folder, where the station's data folder will be made, and the IDs
    // of the project's other stations, which the ID may not repeat.
    std::string m_strProjectFolder;
    std::vector<std::string> m_strOtherIds;

    // ---- controls ----
    QCheckBox* m_checkGps;             // 1009
    QCheckBox* m_checkBds;             // 1010
    QCheckBox* m_checkGlonass;         // 1011
    QCheckBox* m_checkGalileo;         // 1012
    QCheckBox* m_checkSbas;            // 1013
    QComboBox* m_comboReceiverModel;   // 1022
    QComboBox* m_comboFormat;          // 1023
    QComboBox* m_comboAntenna;         // 1024
    QComboBox* m_comboRefStation;      // 1047
    QLineEdit* m_editX;                // 1014
    QLineEdit* m_editY;                // 1015
    QLineEdit* m_editZ;                // 1016
    QLineEdit* m_editId;               // 1017
    QLineEdit* m_editSampleInterval;   // 1018
    QLineEdit* m_editComPort;          // 1019
    QLineEdit* m_editCutoffAngle;      // 1020
    QLineEdit* m_editPhaseOffset;      // 1025
    QLineEdit* m_editMountpoint;       // 1026
    QLineEdit* m_editPassword;         // 1027
    QLineEdit* m_editSaveInterval;     // 1028
    QLineEdit* m_editPhone;            // 1029
    QPushButton* m_btnOk;              // 1
    QPushButton* m_btnCancel;          // 2
    QPushButton* m_btnMore;            // 1021

    bool IsExpanded() const { return m_bExpanded; }
    bool IsModified() const { return m_bModified; }
    QRect CollapsedRect() const { return m_rcCollapsed; }

public slots:
    void OnBnClickedOk();
    void OnMore();
    void OnSelchangeReceiver();
    void OnSelchangeAntenna();
    void OnChangeInterval();
    void OnChangeCutoff();
    void OnChangePort();
    void OnChangeMountpoint();

private:
    void OnInitDialog();
    // Members to fields (false) or fields to members (true). Taking a field that holds no
    // number of its kind reports it once, puts the focus there and returns false.
    bool DoDataExchange(bool bSaveAndValidate);
    void ReadAntennaList();
    void SetModified();
    void ShowLowerGroups(bool show);
    void ShowStationKind();
    // Refuses what must not leave the dialog; the message names the problem and the focus
    // goes to the field. True when every entry may be handed back.
    bool CheckEntries();
    void FocusField(QLineEdit* field);

    std::string m_strAntennaOffsets[10];
    std::string m_strOpenedId;  // the edited station's ID as it was
    bool m_bExpanded = false;
    QRect m_rcCollapsed;
    bool m_bModified = false;

    QGroupBox* m_groupXyz;          // 1030
    QLabel* m_labelXyz[3];          // 1031 to 1033
    QGroupBox* m_groupRef;          // 1046
    QLabel* m_labelRef;             // 1048
    std::vector<QWidget*> m_lower;  // the 20 controls of the four lower groups
};
