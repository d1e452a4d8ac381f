#include "Application.h"

#include "GUI/Theme.h"
#include "Module/Limits.h"
#include "Platform/Invariant.h"
#include "Preferences/SearchPaths.h"

namespace
{
bool onMessageThread()
{
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr && manager->isThisTheMessageThread();
}
} // namespace

//==============================================================================
SondrakApp::Window::Content::Content()
    : messageFont (juce::Font (Theme::fontRegular).withPointHeight (12.0f)),
      textDialog (&messageFont),
      scanner (formatManager),
      preferences ("preferences.vrel")
{
    setSize (width, height);
    addAndMakeVisible (scannerDialog);
    addChildComponent (textDialog);
    scannerDialog.onCancel = [this] { quit(); };
    scanner.addListener (this);
}

SondrakApp::Window::Content::~Content()
{
    stopTimer();
    scanner.removeListener (this);
}

void SondrakApp::Window::Content::visibilityChanged()
{
    // The content shows once, when the window takes it; a second request finds the scan running
    // (or done) and starts nothing more than a refused scan.
    if (isVisible())
        startScan();
}

void SondrakApp::Window::Content::resized()
{
    const int w = getWidth(), h = getHeight();
    scannerDialog.setBounds (getLocalBounds());
    const int tw = (int) (w * 0.75), th = (int) (h * 0.75);
    textDialog.setBounds ((w - tw) / 2, (h - th) / 2, tw, th);
}

void SondrakApp::Window::Content::startScan()
{
    // The settings hold the folders as the user sees them ("~" kept); a missing key gets its default.
    for (int formatIndex : { 2, Limits::vstFormat, Limits::vst3Format })
    {
        const auto folders = preferences.getOrCreate ("pluginSearchPath-" + juce::String (formatIndex),
                                                      SearchPaths::defaultFor (formatIndex));
        scanner.setSearchPath (formatIndex, SearchPaths::expand (folders.toString()));
    }

    if (formatManager.getNumFormats() == 0)
        formatManager.addDefaultFormats();

    knownPlugins.clear();
    Sondrak::loadCachedPlugins (knownPlugins); // a missing cache leaves nothing to skip

    // Refused while another scan runs on the machine: the panel then waits until the user leaves.
    // A scan lock that can never be taken here is no scan to wait for: the error shows at once,
    // as a scan's end does, once the window that is being made stands.
    if (! scanner.scan (knownPlugins, false) && scanner.getProblem().isNotEmpty())
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<Content> (this), problem = scanner.getProblem()]
        {
            if (safe != nullptr)
                safe->showError (1, problem);
        });
}

void SondrakApp::Window::Content::showError (int number, const juce::String& cause)
{
    auto text = "Error occurred while scanning your plugins! (Error " + juce::String (number) + ")";
    if (cause.isNotEmpty())
        text << "\n" << cause.substring (0, 1).toUpperCase() << cause.substring (1) << ".";
    juce::Logger::outputDebugString ("Sondrak: " + text.replaceCharacter ('\n', ' '));
    showMessage (text, "OK", [this] { quit(); });
}

void SondrakApp::Window::Content::scanProgress (juce::String formatName, float progress)
{
    KORVEL_INVARIANT (onMessageThread());
    scannerDialog.setProgress (formatName, progress);
    scannerDialog.repaint();
}

void SondrakApp::Window::Content::scanFinished (juce::Array<juce::PluginDescription> found, bool success)
{
    KORVEL_INVARIANT (onMessageThread());
    if (success && ! found.isEmpty())
    {
        juce::String why;
        if (Sondrak::saveCachedPlugins (found, &why))
        {
            showMessage ("Your plugins have now been scanned!", "OK (" + juce::String (quitDelaySeconds) + ")", [this] { quit(); });
            countdown = quitDelaySeconds;
            startTimer (1000);
        }
        else
        {
            showError (2, "the cache cannot be written: " + why);
        }
    }
    else
    {
        // A scan that ran its course and found nothing has no cause to name.
        showError (1, scanner.getProblem());
    }
}

void SondrakApp::Window::Content::showMessage (const juce::String& message, const juce::String& buttonText,
                                               std::function<void()> callback)
{
    scannerDialog.setAlpha (0.7f);
    scannerDialog.setEnabled (false);

    textDialog.setMessage (message);
    textDialog.repaint();
    textDialog.getButton().setButtonText (buttonText);
    textDialog.setVisible (true);
    if (textDialog.isShowing() || textDialog.isOnDesktop())
        textDialog.grabKeyboardFocus();
    textDialog.onButton = std::move (callback);
}

void SondrakApp::Window::Content::timerCallback()
{
    KORVEL_INVARIANT (onMessageThread());
    --countdown;
    textDialog.getButton().setButtonText ("OK (" + juce::String (countdown) + ")");
    KORVEL_INVARIANT (countdown >= 0);
    if (countdown <= 0)
        quit();
}

void SondrakApp::Window::Content::quit()
{
    stopTimer();
    juce::JUCEApplicationBase::quit();
}

//==============================================================================
SondrakApp::Window::Window()
    : juce::DialogWindow ("Sondrak", juce::Colour (0xff000000), true, true, 1.0f)
{
}

void SondrakApp::Window::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

//==============================================================================
void SondrakApp::initialise (const juce::String&)
{
    auto newWindow = std::make_unique<Window>();
    // Chosen before the window shows: choosing the title bar makes the window anew.
    newWindow->setUsingNativeTitleBar (true);
    newWindow->setContentOwned (new Window::Content(), true);
    newWindow->centreWithSize (Window::Content::width, Window::Content::height);
    newWindow->setVisible (true);
    window = std::move (newWindow);
}

void SondrakApp::shutdown()
{
    window = nullptr;
}
