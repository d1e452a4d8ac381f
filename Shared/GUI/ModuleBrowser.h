// The plug-in browser. Its context menu, which every context menu of the editor shares, is
// defined apart (RightClickMenu.h).
#pragma once

class ModuleBrowser
{
public:
    class RightClickMenu;
};
