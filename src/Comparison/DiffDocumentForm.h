// The widgets of a comparison window, built in code with the object names
// the window and its tests look for: the algorithm box for the tool bar, and
// per side a bar with the Open button and the file-name field, the column
// header, and the hex view with its scroll bar; below them the operations
// table and the messages frame.
#ifndef TRELLAN_COMPARISON_DIFFDOCUMENTFORM_H
#define TRELLAN_COMPARISON_DIFFDOCUMENTFORM_H

class FileLineEdit;
class HexViewHeader;
class ProgressScrollBar;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QMainWindow;
class QPushButton;
class QStatusBar;
class QTableWidget;
class QToolBar;
class QVBoxLayout;
class QWidget;
class QorHexEditor;

class DiffDocumentForm {
public:
    void setupUi(QMainWindow *window);

    QWidget *centralwidget = nullptr;
    QVBoxLayout *centralLayout = nullptr;
    QGridLayout *gridAlgorithm = nullptr;
    // Shown for a patch: what the two sides hold and what to do, and while
    // the patch is read or applied a button that stops it.
    QLabel *labelPatch = nullptr;
    QPushButton *pushButtonPatchCancel = nullptr;
    QWidget *widgetAlgorithm = nullptr;
    QComboBox *comboBoxAlgorithm = nullptr;
    QLabel *label = nullptr;
    QVBoxLayout *verticalLayoutReference = nullptr;
    QVBoxLayout *verticalLayoutCandidate = nullptr;
    QWidget *widgetDiffFileReference = nullptr;
    QWidget *widgetDiffFileCandidate = nullptr;
    QPushButton *pushButtonOpenReferenceFile = nullptr;
    QPushButton *pushButtonOpenCandidateFile = nullptr;
    FileLineEdit *lineEditDiffFileReference = nullptr;
    FileLineEdit *lineEditDiffFileCandidate = nullptr;
    HexViewHeader *headerReference = nullptr;
    HexViewHeader *headerCandidate = nullptr;
    QWidget *widgetHexViewReference = nullptr;
    QWidget *widgetHexViewCandidate = nullptr;
    QorHexEditor *hexViewReference = nullptr;
    QorHexEditor *hexViewCandidate = nullptr;
    ProgressScrollBar *verticalScrollBarReference = nullptr;
    ProgressScrollBar *verticalScrollBarCandidate = nullptr;
    QTableWidget *tableWidgetDiffOperations = nullptr;
    QFrame *frameMessages = nullptr;
    QToolBar *toolBar = nullptr;
    QStatusBar *statusbar = nullptr;
};

#endif
